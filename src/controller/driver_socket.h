// The name of the plug-in's driver socket: one per pilot root, so that OBS instances with roots of
// their own never answer each other's drivers. The plug-in listens on it; drivers, the demo and
// the tests that run OBS as a process find it from the root alone.
#pragma once

#include <QCryptographicHash>
#include <QString>

namespace vt {

inline QString driverSocketName(const QString &pilotRoot)
{
	const QByteArray digest = QCryptographicHash::hash(pilotRoot.toUtf8(), QCryptographicHash::Sha256).toHex();
	return QStringLiteral("Vantorra-Broadcast-") + QString::fromLatin1(digest.left(20));
}

} // namespace vt
