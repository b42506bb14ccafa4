/* The whole scene collection as an operator would read it off OBS: inputs with their settings,
 * audio and filters, scenes with their items in order, the current scene, the collection's name
 * and whether a recording is running. */
#pragma once

#include <QJsonObject>

namespace studio {

QJsonObject collectionState();

} // namespace studio
