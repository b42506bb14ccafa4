/* Stand-in for libobs' module header: what a plug-in includes to be an OBS module. */
#pragma once

#include "obs.h"

#ifdef __cplusplus
/* extern "C" keeps these names unmangled, so a host that resolves obs_module_load,
   obs_module_set_pointer and obs_module_ver by name can find them in a C++ plug-in. */
#define MODULE_EXPORT extern "C" EXPORT
#define MODULE_EXTERN extern "C"
#else
/* A C compiler never mangles names, so plain EXPORT and extern are enough. */
#define MODULE_EXPORT EXPORT
#define MODULE_EXTERN extern
#endif

/* Generated inside the plug-in: stores the module pointer libobs hands over and reports the
 * API version the plug-in was compiled against. */
#define OBS_DECLARE_MODULE()                                                  \
	static obs_module_t *obs_module_pointer;                              \
	MODULE_EXPORT void obs_module_set_pointer(obs_module_t *module);      \
	void obs_module_set_pointer(obs_module_t *module)                     \
	{                                                                     \
		obs_module_pointer = module;                                  \
	}                                                                     \
	MODULE_EXTERN obs_module_t *obs_current_module(void);                 \
	obs_module_t *obs_current_module(void)                                \
	{                                                                     \
		return obs_module_pointer;                                    \
	}                                                                     \
	MODULE_EXPORT uint32_t obs_module_ver(void);                          \
	uint32_t obs_module_ver(void)                                         \
	{                                                                     \
		return LIBOBS_API_VER;                                        \
	}

MODULE_EXPORT bool obs_module_load(void);
MODULE_EXPORT void obs_module_unload(void);
MODULE_EXPORT void obs_module_set_pointer(obs_module_t *module);
/* Returns LIBOBS_API_VER as compiled into the plug-in through OBS_DECLARE_MODULE, and the host
   checks it against its own version before loading. */
MODULE_EXPORT uint32_t obs_module_ver(void);
MODULE_EXPORT const char *obs_module_description(void);
MODULE_EXTERN obs_module_t *obs_current_module(void);

/* Both helpers pass obs_current_module(), which OBS_DECLARE_MODULE defines, so they work only in a
   plug-in that expanded that macro and only after the host has set its module pointer. */
#define obs_module_file(file) obs_find_module_file(obs_current_module(), file)
#define obs_module_config_path(file) obs_module_get_config_path(obs_current_module(), file)
