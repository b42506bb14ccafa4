/* A minimal OBS module, built as C like many plug-ins, for opening and loading with the stand-in.
 * STANDIN_MODULE_VERSION, when defined, replaces the libobs version the module claims. */
#include <obs-module.h>

#ifdef STANDIN_MODULE_VERSION
static obs_module_t *module_pointer;

MODULE_EXPORT void obs_module_set_pointer(obs_module_t *module)
{
	module_pointer = module;
}

obs_module_t *obs_current_module(void)
{
	return module_pointer;
}

MODULE_EXPORT uint32_t obs_module_ver(void)
{
	return STANDIN_MODULE_VERSION;
}
#else
OBS_DECLARE_MODULE()
#endif

bool obs_module_load(void)
{
	blog(LOG_INFO, "test module loaded, pointer %s", obs_current_module() ? "ok" : "missing");
	return true;
}

void obs_module_unload(void)
{
	blog(LOG_INFO, "test module unloaded");
}
