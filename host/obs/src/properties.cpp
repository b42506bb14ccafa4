/* Properties: only what the source types here describe (named entries and buttons). */
#include "internal.hpp"

#include <cstring>

extern "C" {

obs_property_t *obs_properties_get(obs_properties_t *props, const char *property)
{
	if (!props || !property)
		return nullptr;
	for (auto &p : props->list) {
		if (p->name == property)
			return p.get();
		if (p->group) {
			if (obs_property_t *found = obs_properties_get(p->group.get(), property))
				return found;
		}
	}
	return nullptr;
}

bool obs_property_button_clicked(obs_property_t *p, void *obj)
{
	if (!p || !p->isButton || !p->clicked)
		return false;
	/* obj is the source; its context data is what the type's callback works on */
	void *data = obj ? static_cast<obs_source_t *>(obj)->contextData : nullptr;
	return p->clicked(p->parent, p, data);
}

void obs_properties_destroy(obs_properties_t *props)
{
	delete props;
}

} // extern "C"

namespace standin::detail {

obs_properties_t *propertiesCreate()
{
	return new obs_properties; /* the caller owns it until obs_properties_destroy */
}

obs_property_t *propertiesAdd(obs_properties_t *props, const char *name)
{
	auto p = std::make_unique<obs_property>();
	p->name = name;
	p->parent = props;
	props->list.push_back(std::move(p));
	return props->list.back().get();
}

obs_property_t *propertiesAddButton(obs_properties_t *props, const char *name, obs_property_clicked_t clicked)
{
	obs_property_t *p = propertiesAdd(props, name);
	p->isButton = true;
	p->clicked = clicked;
	return p;
}

} // namespace standin::detail
