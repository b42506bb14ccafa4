// What the effects engine tells its owner, and all it asks of it: whether the plug-in itself is
// changing OBS right now (the window in which OBS's signals are its own doing), how often that
// window has opened, and an operator's change of an owned effect. The Controller implements it;
// the effects engine knows nothing else of the Controller.
//
// The engine's signal handlers run on any OBS thread: isApplyingEffects, ownChangeCount and
// reportManualEffect must be safe to call from there.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>

namespace vt {

class OwnedChangeSink {
public:
	virtual bool isApplyingEffects() const = 0;
	virtual void setApplyingEffects(bool applying) = 0;
	virtual uint64_t ownChangeCount() const = 0;
	// A "volume" report carries the value from the signal, since OBS stores it only afterwards.
	// `value` names which of the object's values changed, where one field covers several (the
	// cover's visibility, placement and stacking are all "cover"): a change of another value is
	// another change, however soon it follows.
	virtual void reportManualEffect(const QString &uuid, const QString &field,
					std::optional<float> reportedVolume = std::nullopt,
					const QString &value = QString()) = 0;

protected:
	~OwnedChangeSink() = default;
};

} // namespace vt
