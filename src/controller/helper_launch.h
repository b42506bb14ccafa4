// What the helper is started with: the shipped executable (or a Python interpreter with the pilot's
// script when VT_PROBE_PYTHON is set), and its arguments.
#pragma once

#include <QString>
#include <QStringList>

namespace vt {

inline constexpr const char *kProbePythonVariable = "VT_PROBE_PYTHON";

QString helperProgram();
QStringList helperArguments(const QString &root, const QString &session);

} // namespace vt
