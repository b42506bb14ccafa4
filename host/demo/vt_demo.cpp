// vt-demo: the main job. Starts studio-host headless in a fresh pilot root with the real helper
// playing its embedded game, hands control to the automation through the driver socket, and prints
// a timeline of what the broadcast showed after each acknowledged proposal, then quits OBS.
//
//   vt-demo [--keep] [--timeout SECONDS] [--screenshot FILE]
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <cmath>
#include <cstdio>

namespace {

constexpr int kDemoProposals = 7;

void say(const QString &text)
{
	std::printf("%s\n", text.toUtf8().constData());
	std::fflush(stdout);
}

QJsonObject request(const QString &socketName, const QJsonObject &message)
{
	QLocalSocket socket;
	socket.connectToServer(socketName);
	if (!socket.waitForConnected(2000))
		return {};
	socket.write(QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n');
	socket.flush();
	QElapsedTimer timer;
	timer.start();
	while (!socket.canReadLine() && timer.elapsed() < 5000 && socket.waitForReadyRead(200)) {
	}
	return QJsonDocument::fromJson(socket.readLine()).object();
}

QList<QJsonObject> readEvents(const QString &root)
{
	QList<QJsonObject> events;
	QFile file(root + "/native.jsonl");
	if (!file.open(QIODevice::ReadOnly))
		return events;
	while (!file.atEnd()) {
		const QByteArray line = file.readLine().trimmed();
		if (!line.isEmpty())
			events.append(QJsonDocument::fromJson(line).object());
	}
	return events;
}

// Waits (processing nothing else) until the predicate holds or the deadline passes.
bool waitFor(const std::function<bool()> &predicate, const QElapsedTimer &clock, qint64 deadlineMs)
{
	while (!predicate()) {
		if (clock.elapsed() > deadlineMs)
			return false;
		QThread::msleep(100);
	}
	return true;
}

QString describeEffects(const QJsonObject &ack)
{
	const QJsonObject effects = ack.value("effects").toObject();
	QStringList parts;
	if (effects.isEmpty()) {
		parts << "music level only";
	} else {
		parts << (effects.value("cover").toBool() ? "curtain closed" : "curtain open");
		QStringList muted, open;
		for (const QJsonValue &audio : effects.value("audio").toArray())
			(audio["muted"].toBool() ? muted : open) << audio["name"].toString();
		if (!muted.isEmpty())
			parts << "muted: " + muted.join(", ");
		if (!open.isEmpty())
			parts << "live: " + open.join(", ");
		if (effects.contains("grayscale"))
			parts << (effects.value("grayscale").toBool() ? "grayscale on" : "grayscale off");
		const QJsonObject artwork = effects.value("artwork").toObject();
		if (!artwork.isEmpty())
			parts << QString("artwork %1… %2")
				     .arg(artwork["hash"].toString().left(12),
					  artwork["visible"].toBool() ? "shown" : "hidden");
	}
	const QJsonValue actual = ack.value("actual");
	parts << (actual.isDouble() ? QString("music %1").arg(actual.toDouble(), 0, 'f', 3) : QString("no music"));
	return parts.join("; ");
}

// A second of a quiet sine tone as 16-bit mono PCM: the probe music and room sound play these.
bool writeTone(const QString &path, double frequency)
{
	constexpr int rate = 22050;
	QByteArray samples;
	for (int i = 0; i < rate; ++i) {
		const auto value = qint16(3000 * std::sin(2 * M_PI * frequency * i / rate));
		samples.append(char(value & 0xff)).append(char((value >> 8) & 0xff));
	}
	// Copies: raw data pointing at the parameter would be gone once the lambda returns.
	auto u32 = [](quint32 v) { return QByteArray(reinterpret_cast<const char *>(&v), 4); };
	auto u16 = [](quint16 v) { return QByteArray(reinterpret_cast<const char *>(&v), 2); };
	QByteArray wav = "RIFF" + u32(36 + quint32(samples.size())) + "WAVEfmt " + u32(16) + u16(1) + u16(1) +
			 u32(rate) + u32(rate * 2) + u16(2) + u16(16) + "data" + u32(quint32(samples.size()));
	wav += samples;
	QFile file(path);
	return file.open(QIODevice::WriteOnly) && file.write(wav) == wav.size();
}

} // namespace

int main(int argc, char **argv)
{
	QCoreApplication app(argc, argv);
	const QStringList args = app.arguments();
	const bool keep = args.contains("--keep");
	int timeoutSeconds = 120;
	if (const int at = int(args.indexOf("--timeout")); at > 0 && at + 1 < args.size())
		timeoutSeconds = args.at(at + 1).toInt();
	// The OBS main window with the plug-in's dock, as the virtual display shows it at the end.
	QString screenshot;
	if (const int at = int(args.indexOf("--screenshot")); at > 0 && at + 1 < args.size())
		screenshot = QFileInfo(args.at(at + 1)).absoluteFilePath();

	QTemporaryDir work(QDir::tempPath() + "/vantorra-demo-XXXXXX");
	work.setAutoRemove(!keep);
	const QString data = work.path() + "/obs-data";
	const QString root = work.path() + "/pilot";
	QDir().mkpath(root);
	// The probe scene's music and room sound.
	if (!writeTone(root + "/tone.wav", 440) || !writeTone(root + "/room-tone.wav", 110)) {
		say("vt-demo: cannot write the probe sound files");
		return 1;
	}
	const QString bin = QCoreApplication::applicationDirPath();
	const QString driverSocket =
	    "Vantorra-Broadcast-" +
	    QString::fromLatin1(QCryptographicHash::hash(root.toUtf8(), QCryptographicHash::Sha256).toHex().left(20));

	QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
	env.insert("VT_BROADCAST_PROBE_ROOT", root);
	env.insert("VT_HELPER_AUTOPLAY", "demo");
	env.insert("QT_QPA_PLATFORM", "offscreen");
	env.remove("VT_PROBE_PYTHON");
	if (env.value("XDG_RUNTIME_DIR").isEmpty()) {
		// Qt wants a private runtime directory and complains on every start without one.
		const QString runtime = work.path() + "/runtime";
		QDir().mkpath(runtime);
		QFile::setPermissions(runtime,
				      QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
		env.insert("XDG_RUNTIME_DIR", runtime);
	}
	QProcess host;
	host.setProcessEnvironment(env);
	host.setProcessChannelMode(QProcess::ForwardedErrorChannel);
	const QString control = "vantorra-demo-" + QString::number(QCoreApplication::applicationPid());
	host.start(bin + "/studio-host", {"--headless", "--data", data, "--control", control});
	if (!host.waitForStarted(10000)) {
		say("vt-demo: studio-host did not start");
		return 1;
	}
	say("Vantorra Broadcast demo: studio-host with the plug-in, pilot root " + root);

	QElapsedTimer clock;
	clock.start();
	const qint64 deadline = qint64(timeoutSeconds) * 1000;
	QJsonObject status;
	const bool online = waitFor(
	    [&] {
		    status = request(driverSocket, {{"op", "status"}});
		    const QJsonObject ownership = status["ownership"].toObject();
		    return status.value("online").toBool() && !ownership["busy"].toBool() &&
			   !ownership["reason"].toString().isEmpty();
	    },
	    clock, deadline);
	if (!online) {
		say("vt-demo: the helper did not come online");
		host.kill();
		return 1;
	}
	say(QString("helper online (pid %1, port %2); ownership: %3")
		.arg(status["pid"].toDouble())
		.arg(status["port"].toInt())
		.arg(status["ownership"].toObject()["reason"].toString()));
	const bool resumed = waitFor(
	    [&] {
		    return !request(driverSocket, {{"op", "resume"}}).value("hold").toBool();
	    },
	    clock, deadline);
	say(resumed ? "AUTO: automatic control handed to the helper" : "vt-demo: resume was refused");

	const bool finished = resumed && waitFor(
					     [&] {
						     int acks = 0;
						     for (const QJsonObject &event : readEvents(root))
							     acks += event["event"].toString() == "ack-durable";
						     return acks >= kDemoProposals;
					     },
					     clock, deadline);

	// The timeline: each acknowledged proposal with what OBS showed and how long each step took.
	QHash<QString, double> queuedAt, executedAt;
	double startAt = 0;
	say("");
	say("  t(s)   propose→applied  applied→ack  what the broadcast showed");
	for (const QJsonObject &event : readEvents(root)) {
		const QString name = event["event"].toString();
		const QString id = event["id"].toString();
		const double at = event["at"].toDouble();
		if (startAt == 0 && name == "operator-resume")
			startAt = at;
		if (name == "queued")
			queuedAt.insert(id, at);
		else if (name == "executed")
			executedAt.insert(id, at);
		else if (name == "hold" && startAt != 0)
			say(QString("%1   HOLD: %2")
				.arg((at - startAt) / 1000.0, 6, 'f', 2)
				.arg(event["reason"].toString()));
		else if (name == "ack-durable") {
			const double applied = executedAt.value(id);
			say(QString("%1   %2 ms %3 ms  %4%5")
				.arg((at - startAt) / 1000.0, 6, 'f', 2)
				.arg(applied - queuedAt.value(id, applied), 11, 'f', 0)
				.arg(at - applied, 10, 'f', 0)
				.arg(event["success"].toBool() ? "" : "FAILED: ")
				.arg(describeEffects(event)));
		}
	}
	say("");
	if (!screenshot.isEmpty()) {
		const QJsonObject shot = request(control, {{"op", "screenshot"}, {"file", screenshot}});
		say(shot.value("ok").toBool() ? "screenshot: " + screenshot
					      : "vt-demo: no screenshot: " + shot.value("error").toString());
	}
	request(driverSocket, {{"op", "quit"}});
	if (!host.waitForFinished(30000))
		host.kill();
	say(QString("studio-host exited with code %1").arg(host.exitCode()));
	if (keep)
		say("files kept in " + work.path());
	return finished && host.exitCode() == 0 ? 0 : 1;
}
