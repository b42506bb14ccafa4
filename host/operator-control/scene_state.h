/* OBS's sources, filters and scene items as JSON, field for field as an operator reads them off
 * OBS: the control socket's "state" and the unit tests' view of the collection both describe OBS
 * with these, so that a test says the same about a scene whether OBS runs in its process or
 * behind studio-host. */
#pragma once

#include <obs.h>

#include <QJsonObject>
#include <QString>

#include <optional>

namespace studio {

/* A source with its settings, private settings, audio and filters; a scene's (or a group's)
 * items bottom first, under "items". */
QJsonObject sourceState(obs_source_t *source);
/* One scene item: its source, visibility, transform, crop, blending mode and private settings; a
 * group's own items under "items". */
QJsonObject itemState(obs_sceneitem_t *item);

/* The names an operator uses for OBS's blending modes, as its Blending Mode menu lists them:
 * "normal", "additive", "subtract", "screen", "multiply", "lighten", "darken". */
QString blendingModeName(obs_blending_type mode);
std::optional<obs_blending_type> blendingModeNamed(const QString &name);

} // namespace studio
