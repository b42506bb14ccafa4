// The module's life in OBS: the version gate, the pilot configuration, and the frontend events
// that create, start and stop the single Controller. The exported functions forward here so that
// tests can drive the same code without loading a binary.
#pragma once

#include <obs-frontend-api.h>

#include <QtGlobal>

#include <memory>

namespace vt {

class Controller;

inline constexpr const char *kRequiredObsVersion = "32.1.2";
inline constexpr const char *kModuleDescription = "Vantorra Broadcast pilot";

// The single Controller, or null before FINISHED_LOADING and after unload.
Controller *controllerInstance();
// Wall-clock ms of the latest RECORDING_STARTED in this OBS session; 0 when none.
qint64 recordStartMs();

// Tests only: the version text moduleLoad compares in place of obs_get_version_string(); null puts
// OBS's own back.
void setObsVersionForTesting(const char *version);

bool moduleLoad();
void moduleUnload();
void onFrontendEvent(enum obs_frontend_event event, void *privateData);

} // namespace vt
