/* The whole scene collection as an operator would read it off OBS: inputs with their settings,
 * audio and filters, scenes with their items in order (a group's own items inside it), the
 * current scene, studio mode and its preview scene, the collection's name and whether a
 * recording is running. */
#pragma once

#include "scene_state.h"

#include <QJsonObject>

namespace studio {

QJsonObject collectionState();

} // namespace studio
