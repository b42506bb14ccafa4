// What the helper is started with: the shipped executable (or a Python interpreter with the pilot's
// script when VT_PROBE_PYTHON is set), and its arguments.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>

namespace vt {

inline constexpr const char *kProbePythonVariable = "VT_PROBE_PYTHON";
// Launches in all, counting the first; only the operator's restart starts the count again.
inline constexpr int32_t kLaunchBudget = 3;

QString helperProgram();
QStringList helperArguments(const QString &root, const QString &session);

} // namespace vt
