// The five functions OBS looks up in the plug-in binary. Everything else lives in the core
// library, which the tests link directly.
#include "plugin/module_entry.h"

#include <obs-module.h>

OBS_DECLARE_MODULE()

bool obs_module_load(void)
{
	return vt::moduleLoad();
}

void obs_module_unload(void)
{
	vt::moduleUnload();
}

const char *obs_module_description(void)
{
	return vt::kModuleDescription;
}
