/* Test-only: a module binary named "vantorra-broadcast" that libobs opens for its module record
 * only. The tests link the plug-in's code directly and hand it that record, so that
 * obs_module_get_config_path and obs_find_module_file answer as they do for the real module. It
 * is never initialised. */
#include <obs-module.h>

OBS_DECLARE_MODULE()

bool obs_module_load(void)
{
	return true;
}
