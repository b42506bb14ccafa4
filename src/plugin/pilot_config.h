// The pilot root: the one directory that holds every file of this installation, settled once
// while OBS loads the module.
#pragma once

#include <QString>

namespace vt {

inline constexpr const char *kPilotRootVariable = "VT_BROADCAST_PROBE_ROOT";
inline constexpr const char *kDefaultBackendUrl = "https://play.vantorra.example/api/broadcast/v1";

// Settles the pilot root (creating it with a default integration-config.json on first use when
// the environment does not name one) and loads the bindings. Afterwards VT_BROADCAST_PROBE_ROOT
// names the root.
bool configurePilot();

// Reads root/integration-config.json once; an unreadable or broken file reads as one without
// bindings.
void loadIntegrationConfig(const QString &root);

} // namespace vt
