// vt-demo: the main job. Starts studio-host headless in a fresh pilot root with the real helper
// playing its embedded game, hands control to the automation through the driver socket, and after
// each acknowledged proposal takes the program frame and the program's audio levels; then prints a
// timeline of what the broadcast showed, writes a contact sheet of it, and quits OBS.
//
//   vt-demo [--keep] [--timeout SECONDS] [--screenshot FILE] [--sheet FILE]
//
// --sheet: where the contact sheet (PNG) goes; vantorra-demo-contact-sheet.png in the temporary
// directory by default.
//
// When a change went on air: the program's frames are watched the whole time (statistics only,
// by overlapping "grab" bursts, see on_air.h), so the frames from just before the helper sent a
// proposal to well after the plug-in applied it are all there. The first frame whose picture
// differs from the last one before the proposal is the one that put it on air; its monotonic
// stamp is put on the wall clock of the event log through an offset measured in this process.
#include "on_air.h"
#include "probe_sounds.h"

#include "controller/driver_socket.h"
#include "controller/event_log.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QHash>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLinearGradient>
#include <QLocalSocket>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>

namespace {

using vt::onair::OnAir;

constexpr int kDemoProposals = 8;
// The colour picture the probe scene shows under everything. The probe scene keeps its pictures at
// their own size in the top left corner, the night curtain too (1280 x 720): a card of the same
// size is all under the curtain when it closes, whatever the canvas.
constexpr int kCardWidth = 1280;
constexpr int kCardHeight = 720;
constexpr int kLevelsMs = 500;
// Contact sheet: tiles of this size, this many to a row.
constexpr int kTileWidth = 320;
constexpr int kTileHeight = 200;
constexpr int kTileColumns = 4;
constexpr int kLabelHeight = 92;
constexpr int kGap = 12;
constexpr int kTitleHeight = 40;

// What the demo saw of one acknowledged proposal.
struct Step {
	QString id;
	QJsonObject proposal; // as the helper sent it
	double proposedMs = 0;
	double appliedMs = 0;
	double ackMs = 0;
	QString tile;
	QJsonObject levels;
	OnAir onAir;
};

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
	// A grab or a levels window answers only once its frames or its audio are in.
	while (!socket.canReadLine() && timer.elapsed() < 5000 && socket.state() == QLocalSocket::ConnectedState)
		socket.waitForReadyRead(100);
	return QJsonDocument::fromJson(socket.readLine()).object();
}

// Lets the event loop run (the program watch collects its replies) for a while.
void pause(int ms)
{
	QEventLoop loop;
	QTimer::singleShot(ms, &loop, &QEventLoop::quit);
	loop.exec();
}

bool waitFor(const std::function<bool()> &predicate, const QElapsedTimer &clock, qint64 deadlineMs)
{
	while (!predicate()) {
		if (clock.elapsed() > deadlineMs)
			return false;
		pause(100);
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

// The proposal in a few words: its kind and what it asks for.
QString describeProposal(const QJsonObject &proposal)
{
	const QString action = proposal.value("action").toString();
	if (action == QLatin1String("privacy"))
		return "privacy";
	if (action == QLatin1String("artwork"))
		return "artwork " + proposal.value("hash").toString().left(8);
	if (action == QLatin1String("phase")) {
		if (!proposal.value("night").toBool())
			return "day";
		return proposal.value("mode").toString() == QLatin1String("open") ? "night, curtain open"
										  : "night, curtain closed";
	}
	if (proposal.contains("gain"))
		return QString("music gain %1").arg(proposal.value("gain").toDouble(), 0, 'f', 2);
	if (proposal.contains("volume"))
		return QString("music volume %1").arg(proposal.value("volume").toDouble(), 0, 'f', 2);
	return "proposal";
}

QString onAirText(const Step &step)
{
	const OnAir &onAir = step.onAir;
	if (!onAir.problem.isEmpty())
		return "on air: unknown (" + onAir.problem + ")";
	if (!onAir.changed)
		return "picture unchanged";
	const double delay = onAir.shownAtMs - step.appliedMs;
	// "executed" is logged after the change and its checkpoint: a frame may finish in between.
	if (delay < 0)
		return QString("on air %1 ms before \"executed\" was logged").arg(-delay, 0, 'f', 0);
	return QString("on air %1 ms after applied (frame +%2)").arg(delay, 0, 'f', 0).arg(onAir.framesAfterApplied);
}

// A source's level as the mixer meters it, or "muted"; the mix is what goes out.
QString levelText(const QJsonObject &levels, const QString &name)
{
	const QJsonObject source = levels.value("sources").toObject().value(name).toObject();
	if (source.isEmpty())
		return "-";
	if (source.value("muted").toBool())
		return "muted";
	return QString::number(source.value("rmsDb").toDouble(), 'f', 1);
}

QString mixText(const QJsonObject &levels)
{
	if (!levels.value("ok").toBool())
		return "-";
	return QString::number(levels.value("mix").toObject().value("rmsDb").toDouble(), 'f', 1);
}

// The probe scene's music and room sources, as the levels name them.
QString sourceNamed(const QJsonObject &levels, const QString &part)
{
	for (const QString &name : levels.value("sources").toObject().keys()) {
		if (name.contains(part, Qt::CaseInsensitive))
			return name;
	}
	return {};
}

// The colour picture of the probe scene, standing in for the camera: bars of full colour, so that
// day, a gray night and the curtain are told apart at a glance.
bool writeTestCard(const QString &path)
{
	QImage card(kCardWidth, kCardHeight, QImage::Format_RGB32);
	QPainter painter(&card);
	const QColor bars[] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235}, {16, 235, 16},
			       {235, 16, 235},  {235, 16, 16},  {16, 16, 235}};
	const int barWidth = kCardWidth / 7 + 1;
	for (int i = 0; i < 7; ++i)
		painter.fillRect(i * barWidth, 0, barWidth, kCardHeight * 2 / 3, bars[i]);
	QLinearGradient ramp(0, 0, kCardWidth, 0);
	ramp.setColorAt(0.0, QColor(255, 120, 0));
	ramp.setColorAt(0.5, QColor(40, 200, 90));
	ramp.setColorAt(1.0, QColor(60, 80, 255));
	painter.fillRect(0, kCardHeight * 2 / 3, kCardWidth, kCardHeight / 3, ramp);
	painter.setPen(Qt::white);
	QFont font = painter.font();
	font.setPixelSize(72);
	font.setBold(true);
	painter.setFont(font);
	painter.drawText(QRect(0, kCardHeight * 2 / 3, kCardWidth, kCardHeight / 3), Qt::AlignCenter, "CAMERA");
	painter.end();
	return card.save(path, "PNG");
}

// One tile a step: the program frame after its ack, what was proposed, how long each stage took,
// and the levels.
bool writeContactSheet(const QString &path, const QList<Step> &steps, const QString &title)
{
	const int rows = int((steps.size() + kTileColumns - 1) / kTileColumns);
	const int width = kGap + kTileColumns * (kTileWidth + kGap);
	const int height = kTitleHeight + rows * (kTileHeight + kLabelHeight + kGap) + kGap;
	QImage sheet(width, height, QImage::Format_RGB32);
	sheet.fill(QColor(24, 26, 32));
	QPainter painter(&sheet);
	painter.setRenderHint(QPainter::SmoothPixmapTransform);
	QFont font = painter.font();
	font.setPixelSize(18);
	font.setBold(true);
	painter.setFont(font);
	painter.setPen(QColor(235, 235, 235));
	painter.drawText(QRect(kGap, 0, width - 2 * kGap, kTitleHeight), Qt::AlignVCenter | Qt::AlignLeft, title);

	QFont heading = font;
	heading.setPixelSize(14);
	QFont body = font;
	body.setPixelSize(12);
	body.setBold(false);
	for (qsizetype i = 0; i < steps.size(); ++i) {
		const Step &step = steps.at(i);
		const int x = kGap + int(i % kTileColumns) * (kTileWidth + kGap);
		const int y = kTitleHeight + int(i / kTileColumns) * (kTileHeight + kLabelHeight + kGap);
		const QRect frameRect(x, y, kTileWidth, kTileHeight);
		const QImage frame(step.tile);
		if (frame.isNull()) {
			painter.fillRect(frameRect, QColor(60, 20, 20));
			painter.setFont(body);
			painter.drawText(frameRect, Qt::AlignCenter, "no frame");
		} else {
			painter.drawImage(
			    frameRect, frame.scaled(frameRect.size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
		}
		const QString music = sourceNamed(step.levels, "music");
		const QString room = sourceNamed(step.levels, "room");
		const QStringList lines = {
		    QString("propose→applied %1 ms · applied→ack %2 ms")
			.arg(step.appliedMs - step.proposedMs, 0, 'f', 0)
			.arg(step.ackMs - step.appliedMs, 0, 'f', 0),
		    onAirText(step),
		    QString("dB RMS: music %1 · room %2 · mix %3")
			.arg(levelText(step.levels, music), levelText(step.levels, room), mixText(step.levels)),
		};
		painter.setPen(QColor(235, 235, 235));
		painter.setFont(heading);
		painter.drawText(QRect(x, y + kTileHeight + 4, kTileWidth, 20), Qt::AlignLeft | Qt::AlignVCenter,
				 QString("%1 · %2").arg(i + 1).arg(describeProposal(step.proposal)));
		painter.setFont(body);
		painter.setPen(QColor(190, 194, 204));
		for (qsizetype line = 0; line < lines.size(); ++line)
			painter.drawText(QRect(x, y + kTileHeight + 26 + int(line) * 18, kTileWidth, 18),
					 Qt::AlignLeft | Qt::AlignVCenter, lines.at(line));
	}
	painter.end();
	return sheet.save(path, "PNG");
}

// Fills in each step's times from the logs and finds when its picture went on air.
void settleSteps(QList<Step> &steps, const QString &root, const vt::onair::ProgramWatch &watch,
		 const vt::onair::ClockBridge &clock)
{
	const QMap<QString, QJsonObject> proposals = vt::onair::helperProposals(root);
	QHash<QString, double> queuedAt, executedAt;
	for (const QJsonObject &event : vt::readEventLog(root)) {
		const QString name = event["event"].toString();
		if (name == QLatin1String("queued"))
			queuedAt.insert(event["id"].toString(), event["at"].toDouble());
		else if (name == QLatin1String("executed"))
			executedAt.insert(event["id"].toString(), event["at"].toDouble());
	}
	for (Step &step : steps) {
		step.proposal = proposals.value(step.id);
		step.appliedMs = executedAt.value(step.id);
		// When the helper sent it ("due" is its send time); the plug-in's arrival time otherwise.
		step.proposedMs = step.proposal.value("due").toDouble(queuedAt.value(step.id, step.appliedMs));
	}
	const QList<vt::onair::FrameStats> frames = watch.frames();
	for (qsizetype i = 0; i < steps.size(); ++i) {
		const double untilMs =
		    i + 1 < steps.size() ? steps.at(i + 1).proposedMs : std::numeric_limits<double>::infinity();
		Step &step = steps[i];
		step.onAir = vt::onair::findOnAir(frames, clock, step.proposedMs, step.appliedMs, untilMs);
	}
}

} // namespace

int main(int argc, char **argv)
{
	// Nothing is shown: the contact sheet's text is drawn offscreen.
	if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
		qputenv("QT_QPA_PLATFORM", "offscreen");
	QGuiApplication app(argc, argv);
	const QStringList args = app.arguments();
	const bool keep = args.contains("--keep");
	int timeoutSeconds = 120;
	if (const int at = int(args.indexOf("--timeout")); at > 0 && at + 1 < args.size())
		timeoutSeconds = args.at(at + 1).toInt();
	// The OBS main window with the plug-in's dock, as the virtual display shows it at the end.
	QString screenshot;
	if (const int at = int(args.indexOf("--screenshot")); at > 0 && at + 1 < args.size())
		screenshot = QFileInfo(args.at(at + 1)).absoluteFilePath();
	QString sheet = QDir::tempPath() + "/vantorra-demo-contact-sheet.png";
	if (const int at = int(args.indexOf("--sheet")); at > 0 && at + 1 < args.size())
		sheet = QFileInfo(args.at(at + 1)).absoluteFilePath();

	QTemporaryDir work(QDir::tempPath() + "/vantorra-demo-XXXXXX");
	work.setAutoRemove(!keep);
	const QString data = work.path() + "/obs-data";
	const QString root = work.path() + "/pilot";
	const QString tiles = work.path() + "/tiles";
	QDir().mkpath(root);
	QDir().mkpath(tiles);
	// The probe scene's music and room sound, and its colour picture.
	if (!vt::writeProbeSounds(root) || !writeTestCard(root + "/color-fixture.png")) {
		say("vt-demo: cannot write the probe scene's files");
		return 1;
	}
	const QString bin = QCoreApplication::applicationDirPath();
	const QString driverSocket = vt::driverSocketName(root);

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
	// OBS says a lot as it starts (dbus, window manager hints, its crash sentinel), all of it harmless
	// here; the demo's own lines are what it shows, OBS's output goes to a file.
	const QString hostOutput = QDir::tempPath() + "/vantorra-demo-obs-output.log";
	host.setStandardOutputFile(hostOutput);
	host.setStandardErrorFile(hostOutput, QIODevice::Append);
	const QString control = "vantorra-demo-" + QString::number(QCoreApplication::applicationPid());
	host.start(bin + "/studio-host", {"--headless", "--data", data, "--control", control});
	if (!host.waitForStarted(10000)) {
		say("vt-demo: studio-host did not start");
		return 1;
	}
	say("Vantorra Broadcast demo: studio-host with the plug-in, pilot root " + root);
	say("OBS's own output: " + hostOutput);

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

	// From before the first proposal to after the last one, every program frame is measured.
	const vt::onair::ClockBridge clocks;
	vt::onair::ProgramWatch watch(control);
	watch.start();
	// The helper proposes as soon as it is handed control, so the watch's first grab must be taking
	// frames by then: a one-frame grab asked after it can only answer once it is.
	request(control, {{"op", "grab"}});
	const bool resumed = waitFor(
	    [&] {
		    return !request(driverSocket, {{"op", "resume"}}).value("hold").toBool();
	    },
	    clock, deadline);
	say(resumed ? "AUTO: automatic control handed to the helper" : "vt-demo: resume was refused");

	// After each ack: the frame OBS composes next, and half a second of the program's audio. The
	// helper waits 1.5 s before its next step, which leaves time for both.
	QList<Step> steps;
	const auto takeNewSteps = [&] {
		for (const QJsonObject &event : vt::readEventLog(root)) {
			const QString id = event["id"].toString();
			if (event["event"].toString() != "ack-durable" ||
			    std::any_of(steps.begin(), steps.end(), [&](const Step &s) { return s.id == id; }))
				continue;
			Step step;
			step.id = id;
			step.ackMs = event["at"].toDouble();
			step.tile = QString("%1/step-%2.png").arg(tiles).arg(steps.size() + 1);
			request(control, {{"op", "grab"}, {"file", step.tile}});
			step.levels = request(control, {{"op", "levels"}, {"ms", kLevelsMs}});
			steps.append(step);
		}
		return steps.size() >= kDemoProposals;
	};
	const bool finished = resumed && waitFor(takeNewSteps, clock, deadline);
	watch.stop();
	if (!watch.waitForReplies(10000))
		say("vt-demo: some program frames did not come back");
	for (const QString &error : watch.errors())
		say("vt-demo: watching the program: " + error);
	settleSteps(steps, root, watch, clocks);

	// The timeline: each acknowledged proposal with what OBS showed and how long each step took.
	double startAt = 0;
	QHash<QString, qsizetype> stepOf;
	for (qsizetype i = 0; i < steps.size(); ++i)
		stepOf.insert(steps.at(i).id, i);
	say("");
	say("  t(s)  propose→applied  applied→ack  applied→on air  music/room/mix dB RMS   what was proposed: "
	    "what the broadcast showed");
	for (const QJsonObject &event : vt::readEventLog(root)) {
		const QString name = event["event"].toString();
		const double at = event["at"].toDouble();
		if (startAt == 0 && name == "operator-resume")
			startAt = at;
		if (name == "hold" && startAt != 0) {
			say(QString("%1  HOLD: %2")
				.arg((at - startAt) / 1000.0, 6, 'f', 2)
				.arg(event["reason"].toString()));
		} else if (name == "ack-durable" && stepOf.contains(event["id"].toString())) {
			const Step &step = steps.at(stepOf.value(event["id"].toString()));
			QString onAir = "unchanged";
			if (!step.onAir.problem.isEmpty())
				onAir = "unknown";
			else if (step.onAir.changed)
				onAir = QString("%1 ms (%2 fr)")
					    .arg(step.onAir.shownAtMs - step.appliedMs, 0, 'f', 0)
					    .arg(step.onAir.framesAfterApplied);
			const QString music = sourceNamed(step.levels, "music");
			const QString room = sourceNamed(step.levels, "room");
			say(QString("%1  %2 ms %3 ms  %4  %5  %6: %7%8")
				.arg((at - startAt) / 1000.0, 6, 'f', 2)
				.arg(step.appliedMs - step.proposedMs, 12, 'f', 0)
				.arg(step.ackMs - step.appliedMs, 8, 'f', 0)
				.arg(onAir, 14)
				.arg(QString("%1/%2/%3")
					 .arg(levelText(step.levels, music), levelText(step.levels, room),
					      mixText(step.levels)),
				     -22)
				.arg(describeProposal(step.proposal))
				.arg(event["success"].toBool() ? "" : "FAILED: ")
				.arg(describeEffects(event)));
			if (!step.onAir.problem.isEmpty())
				say("        on air: " + step.onAir.problem);
		}
	}
	say("");
	say("  propose: the helper sent it; on air: the first program frame that differs from the one before the");
	say("  proposal; fr: the frames OBS finished after the apply, that one included; muted: the source's level");
	say("  does not reach the mix. \"executed\" is logged after the change and its checkpoint, so a frame that");
	say("  finishes in between shows it before \"applied\" (0 fr).");
	const bool sheetWritten =
	    writeContactSheet(sheet, steps, "Vantorra Broadcast demo: the program after each acknowledged proposal");
	say(sheetWritten ? "contact sheet: " + sheet : "vt-demo: could not write the contact sheet " + sheet);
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
	return finished && sheetWritten && host.exitCode() == 0 ? 0 : 1;
}
