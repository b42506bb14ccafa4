/* The whole scene collection as an operator would read it off OBS: inputs with their settings,
 * audio and filters, scenes with their items in order (a group's own items inside it), the
 * current scene, studio mode and its preview scene, the collection's name and whether a
 * recording is running. */
#pragma once

#include <obs.h>

#include <QJsonObject>
#include <QString>

#include <optional>

namespace studio {

QJsonObject collectionState();

/* The names an operator uses for OBS's blending modes, as its Blending Mode menu lists them:
 * "normal", "additive", "subtract", "screen", "multiply", "lighten", "darken". */
QString blendingModeName(obs_blending_type mode);
std::optional<obs_blending_type> blendingModeNamed(const QString &name);

} // namespace studio
