/*
 * Asks libobs for the current module's file and frees the returned text; a null result gives an
 * empty path.
 */
#include "base/module_file.h"

#include "base/obs_ref.h"

#include <obs-module.h>

namespace vt {

QString moduleFilePath(const QString &relative)
{
	return takeBmemString(obs_find_module_file(obs_current_module(), relative.toUtf8().constData()));
}

} // namespace vt
