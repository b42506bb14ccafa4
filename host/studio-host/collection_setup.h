/* What OBS's frontend does around loading a scene collection. */
#pragma once

namespace studio {

/* A collection without any scene gets a scene "Scene", made current, as OBS does for a fresh
 * collection. It happens with saving disabled, like the rest of a collection load. */
void ensureDefaultScene();

} // namespace studio
