// vt-demo: the main job. Starts the game service with a database of its own, studio-host headless
// in a fresh pilot root whose integration config points the helper at that service, and a game
// host in a headless Chromium who opens the service's console, confirms the pairing code the
// plug-in's dock shows, hands nothing to the broadcast but clicks: players, a night, privacy,
// artwork, music, a day. Control goes to the automation through the driver socket. After each
// click the demo takes a screenshot of the console and, once the click's proposals are
// acknowledged, the program frame and the program's audio levels; then it clicks some more to
// measure how long a click takes to reach the program, prints a timeline and that table, writes a
// contact sheet, and quits OBS.
//
//   vt-demo [--keep] [--timeout SECONDS] [--latency CLICKS] [--screenshot FILE] [--sheet FILE]
//
// --sheet: where the contact sheet (PNG) goes; vantorra-demo-contact-sheet.png in the temporary
// directory by default. --latency: how many clicks are timed after the game (night, artwork and
// day in turn; 20 by default, 0 for none).
//
// When a change went on air: the program's frames are watched the whole time (statistics only,
// by overlapping "grab" bursts, see on_air.h), so the frames from just before a click to well after
// the plug-in applied what it brought are all there. The first frame whose picture differs from
// the last one before the click is the one that put it on air; its monotonic stamp is put on the
// wall clock of the event log through an offset measured in this process. The click's own time is
// the time stamp of the click event the console page dispatched.
#include "game_host.h"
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
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPainter>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>

namespace {

using vt::demo::Click;
using vt::onair::OnAir;

// The colour picture the probe scene shows under everything. The probe scene keeps its pictures at
// their own size in the top left corner, the night curtain too (1280 x 720): a card of the same
// size is all under the curtain when it closes, whatever the canvas.
constexpr int kCardWidth = 1280;
constexpr int kCardHeight = 720;
constexpr int kLevelsMs = 500;
// How long one click may take to be acknowledged, and how long the program is left to show it
// before the next click (the frames after the apply must cover the change).
constexpr int kStepWaitMs = 20000;
constexpr int kSettleMs = 400;
// The latency's goal, from the host's click to the program frame that shows it.
constexpr double kGoalMedianMs = 250;
// Contact sheet: for each step the console beside the program, two steps to a row.
constexpr int kShotWidth = 360;
constexpr int kShotHeight = 241;
constexpr int kTileWidth = 360;
constexpr int kTileHeight = 225;
constexpr int kPairGap = 6;
constexpr int kStepColumns = 2;
constexpr int kLabelHeight = 96;
constexpr int kGap = 14;
constexpr int kTitleHeight = 40;

// One proposal the helper made of a click, as the plug-in's log and the helper's stderr tell it.
struct Proposal {
	QString id;
	QJsonObject proposal; // as the helper sent it
	QJsonObject ack;      // the plug-in's "ack-durable" event
	double proposedMs = 0;
	double appliedMs = 0;
	double ackMs = 0;
	OnAir onAir;
};

// One click of the host in the console and what came of it.
struct Step {
	QString kind;   // players, night, privacy, artwork, music, day
	QString button; // as the console names it
	int expectedAcks = 0;
	Click click;
	QStringList ids; // the proposals acknowledged after the click, in order
	QList<Proposal> proposals;
	QString consoleShot;
	QString tile;
	QJsonObject levels;
	QString note;
	// From the click to the first program frame that differs from the one before it.
	OnAir onAir;
	bool acknowledged = false;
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

double medianOf(QList<double> values)
{
	if (values.isEmpty())
		return 0;
	std::sort(values.begin(), values.end());
	const qsizetype middle = values.size() / 2;
	return values.size() % 2 ? values.at(middle) : (values.at(middle - 1) + values.at(middle)) / 2;
}

double firstApplied(const Step &step)
{
	double first = std::numeric_limits<double>::infinity();
	for (const Proposal &proposal : step.proposals) {
		if (proposal.appliedMs > 0)
			first = std::min(first, proposal.appliedMs);
	}
	return first;
}

double firstProposed(const Step &step)
{
	double first = std::numeric_limits<double>::infinity();
	for (const Proposal &proposal : step.proposals)
		first = std::min(first, proposal.proposedMs);
	return first;
}

// From the click: "on air 143 ms after the click (frame +5)", or why not.
QString clickOnAirText(const Step &step)
{
	const OnAir &onAir = step.onAir;
	if (!onAir.problem.isEmpty())
		return "on air: unknown (" + onAir.problem + ")";
	if (!onAir.changed)
		return "picture unchanged";
	return QString("on air %1 ms after the click (frame +%2)")
	    .arg(onAir.shownAtMs - step.click.clickMs, 0, 'f', 0)
	    .arg(onAir.framesAfterPropose);
}

QString proposalOnAirText(const Proposal &proposal)
{
	const OnAir &onAir = proposal.onAir;
	if (!onAir.problem.isEmpty())
		return "unknown";
	if (!onAir.changed)
		return "unchanged";
	return QString("%1 ms (%2 fr)")
	    .arg(onAir.shownAtMs - proposal.appliedMs, 0, 'f', 0)
	    .arg(onAir.framesAfterApplied);
}

// For each step: the console after the click beside the program frame after its acks, what the
// host did, when it went on air, how long each proposal took, and the levels.
bool writeContactSheet(const QString &path, const QList<Step> &steps, const QString &title)
{
	const int pairWidth = kShotWidth + kPairGap + kTileWidth;
	const int rows = int((steps.size() + kStepColumns - 1) / kStepColumns);
	const int width = kGap + kStepColumns * (pairWidth + kGap);
	const int height = kTitleHeight + rows * (kShotHeight + kLabelHeight + kGap) + kGap;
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
	const auto drawPicture = [&](const QRect &rect, const QString &file, const QString &missing) {
		const QImage picture(file);
		if (picture.isNull()) {
			painter.fillRect(rect, QColor(60, 20, 20));
			painter.setFont(body);
			painter.drawText(rect, Qt::AlignCenter, missing);
			return;
		}
		const QImage scaled = picture.scaled(rect.size(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
		painter.drawImage(rect.topLeft(), scaled);
	};
	for (qsizetype i = 0; i < steps.size(); ++i) {
		const Step &step = steps.at(i);
		const int x = kGap + int(i % kStepColumns) * (pairWidth + kGap);
		const int y = kTitleHeight + int(i / kStepColumns) * (kShotHeight + kLabelHeight + kGap);
		drawPicture(QRect(x, y, kShotWidth, kShotHeight), step.consoleShot, "no screenshot");
		drawPicture(QRect(x + kShotWidth + kPairGap, y, kTileWidth, kTileHeight), step.tile, "no frame");
		painter.setPen(QColor(150, 154, 164));
		painter.setFont(body);
		painter.drawText(QRect(x + kShotWidth + kPairGap, y + kTileHeight + 2, kTileWidth, 18),
				 Qt::AlignLeft | Qt::AlignVCenter, "program, once acknowledged");

		QStringList lines = {clickOnAirText(step) + (step.note.isEmpty() ? QString() : " · " + step.note)};
		for (const Proposal &proposal : step.proposals)
			lines << QString("%1: propose→applied %2 ms · applied→ack %3 ms%4")
				     .arg(describeProposal(proposal.proposal))
				     .arg(proposal.appliedMs - proposal.proposedMs, 0, 'f', 0)
				     .arg(proposal.ackMs - proposal.appliedMs, 0, 'f', 0)
				     .arg(proposal.ack.value("success").toBool() ? "" : " · FAILED");
		const QString music = sourceNamed(step.levels, "music");
		const QString room = sourceNamed(step.levels, "room");
		lines << QString("dB RMS: music %1 · room %2 · mix %3")
			     .arg(levelText(step.levels, music), levelText(step.levels, room), mixText(step.levels));
		const int textTop = y + kShotHeight + 4;
		painter.setPen(QColor(235, 235, 235));
		painter.setFont(heading);
		painter.drawText(QRect(x, textTop, pairWidth, 20), Qt::AlignLeft | Qt::AlignVCenter,
				 QString("%1 · the host clicks «%2»").arg(i + 1).arg(step.button));
		painter.setFont(body);
		painter.setPen(QColor(190, 194, 204));
		for (qsizetype line = 0; line < lines.size() && line < 4; ++line)
			painter.drawText(QRect(x, textTop + 22 + int(line) * 17, pairWidth, 17),
					 Qt::AlignLeft | Qt::AlignVCenter, lines.at(line));
	}
	painter.end();
	return sheet.save(path, "PNG");
}

// Fills in each step's proposals from the logs and finds when the click and each proposal went on
// air.
void settleSteps(QList<Step *> &steps, const QString &root, const vt::onair::ProgramWatch &watch,
		 const vt::onair::ClockBridge &clock)
{
	const QMap<QString, QJsonObject> proposals = vt::onair::helperProposals(root);
	QHash<QString, double> queuedAt, executedAt;
	QHash<QString, QJsonObject> ackOf;
	for (const QJsonObject &event : vt::readEventLog(root)) {
		const QString name = event["event"].toString();
		if (name == QLatin1String("queued"))
			queuedAt.insert(event["id"].toString(), event["at"].toDouble());
		else if (name == QLatin1String("executed"))
			executedAt.insert(event["id"].toString(), event["at"].toDouble());
		else if (name == QLatin1String("ack-durable"))
			ackOf.insert(event["id"].toString(), event);
	}
	for (Step *step : steps) {
		step->proposals.clear();
		for (const QString &id : step->ids) {
			Proposal proposal;
			proposal.id = id;
			proposal.proposal = proposals.value(id);
			proposal.ack = ackOf.value(id);
			proposal.ackMs = proposal.ack.value("at").toDouble();
			proposal.appliedMs = executedAt.value(id);
			// When the helper wanted it applied ("due": its send time, or a little later for a
			// night's phase after its privacy); the plug-in's arrival time otherwise.
			proposal.proposedMs =
			    proposal.proposal.value("due").toDouble(queuedAt.value(id, proposal.appliedMs));
			step->proposals.append(proposal);
		}
		std::sort(step->proposals.begin(), step->proposals.end(),
			  [](const Proposal &a, const Proposal &b) { return a.proposedMs < b.proposedMs; });
	}
	const QList<vt::onair::FrameStats> frames = watch.frames();
	const double never = std::numeric_limits<double>::infinity();
	for (qsizetype i = 0; i < steps.size(); ++i) {
		Step &step = *steps[i];
		// Nothing after the next click counts for this one.
		const double untilMs = i + 1 < steps.size() ? steps.at(i + 1)->click.askedMs : never;
		const double applied = firstApplied(step);
		step.onAir = vt::onair::findOnAir(frames, clock, step.click.clickMs,
						  std::isfinite(applied) ? applied : step.click.clickMs, untilMs);
		for (qsizetype p = 0; p < step.proposals.size(); ++p) {
			Proposal &proposal = step.proposals[p];
			const double next =
			    p + 1 < step.proposals.size() ? step.proposals.at(p + 1).proposedMs : untilMs;
			proposal.onAir = vt::onair::findOnAir(frames, clock, proposal.proposedMs, proposal.appliedMs,
							      std::min(next, untilMs));
		}
	}
}

// A picture for the host to upload: its own colours and number, so each upload is a new picture.
bool writeArtwork(const QString &path, int number)
{
	QImage picture(640, 360, QImage::Format_RGB32);
	QPainter painter(&picture);
	QLinearGradient sky(0, 0, 0, 360);
	sky.setColorAt(0.0, QColor::fromHsv((number * 47) % 360, 200, 90));
	sky.setColorAt(1.0, QColor::fromHsv((number * 47 + 40) % 360, 230, 220));
	painter.fillRect(picture.rect(), sky);
	painter.setBrush(QColor(250, 240, 200));
	painter.setPen(Qt::NoPen);
	painter.drawEllipse(QPoint(500, 90), 44, 44);
	painter.setPen(Qt::white);
	QFont font = painter.font();
	font.setPixelSize(64);
	font.setBold(true);
	painter.setFont(font);
	painter.drawText(picture.rect(), Qt::AlignCenter, QString("Обложка %1").arg(number));
	painter.end();
	return picture.save(path, "JPEG", 88);
}

// GET of a small JSON document on loopback; an empty object on any failure.
QJsonObject fetchJson(QNetworkAccessManager &network, const QString &url)
{
	QNetworkReply *reply = network.get(QNetworkRequest(QUrl(url)));
	QEventLoop loop;
	QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
	QTimer::singleShot(5000, &loop, &QEventLoop::quit);
	if (!reply->isFinished())
		loop.exec();
	const QJsonObject answer =
	    reply->isFinished() ? QJsonDocument::fromJson(reply->readAll()).object() : QJsonObject();
	reply->deleteLater();
	return answer;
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
	int timeoutSeconds = 300;
	if (const int at = int(args.indexOf("--timeout")); at > 0 && at + 1 < args.size())
		timeoutSeconds = args.at(at + 1).toInt();
	int latencyClicks = 20;
	if (const int at = int(args.indexOf("--latency")); at > 0 && at + 1 < args.size())
		latencyClicks = std::clamp(args.at(at + 1).toInt(), 0, 200);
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
	const QString serviceData = work.path() + "/game-service";
	const QString pictures = work.path() + "/artwork";
	for (const QString &dir : {root, tiles, serviceData, pictures})
		QDir().mkpath(dir);
	// The probe scene's music and room sound, and its colour picture.
	if (!vt::writeProbeSounds(root) || !writeTestCard(root + "/color-fixture.png")) {
		say("vt-demo: cannot write the probe scene's files");
		return 1;
	}
	const QString bin = QCoreApplication::applicationDirPath();
	const QString driverSocket = vt::driverSocketName(root);
	const QString logs = QDir::tempPath() + "/vantorra-demo-";

	// The game service, with a database of its own.
	vt::demo::GameServiceProcess service;
	if (!service.start(QStringLiteral(VT_GAME_SERVICE_PROGRAM), serviceData, logs + "game-service.log")) {
		say("vt-demo: " + service.error());
		return 1;
	}
	say(QString("game service on 127.0.0.1:%1, its database in %2").arg(service.port()).arg(serviceData));
	// The helper follows it: plain http is for loopback only. No bindings: the probe scene.
	{
		QFile config(root + "/integration-config.json");
		if (!config.open(QIODevice::WriteOnly) ||
		    config.write(
			QJsonDocument(QJsonObject{{"backendURL", QString("http://127.0.0.1:%1").arg(service.port())},
						  {"keychainAccount", "vantorra-demo"},
						  {"layout", "player-row-v1"}})
			    .toJson()) <= 0) {
			say("vt-demo: cannot write the integration config");
			return 1;
		}
	}

	QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
	env.insert("VT_BROADCAST_PROBE_ROOT", root);
	// The device key lives as long as the helper: the demo pairs afresh every run.
	env.insert("VT_HELPER_KEYCHAIN", "memory");
	env.remove("VT_HELPER_AUTOPLAY");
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
	const QString hostOutput = logs + "obs-output.log";
	host.setStandardOutputFile(hostOutput);
	host.setStandardErrorFile(hostOutput, QIODevice::Append);
	const QString control = "vantorra-demo-" + QString::number(QCoreApplication::applicationPid());
	host.start(bin + "/studio-host", {"--headless", "--data", data, "--control", control});
	if (!host.waitForStarted(10000)) {
		say("vt-demo: studio-host did not start");
		return 1;
	}
	say("studio-host with the plug-in, pilot root " + root);
	say("OBS's own output: " + hostOutput);

	QElapsedTimer clock;
	clock.start();
	const qint64 deadline = qint64(timeoutSeconds) * 1000;
	vt::demo::ConsoleHost console;
	// Everything from here on ends the same way: the browser closed, OBS asked to quit.
	const auto finish = [&](bool success) {
		console.close();
		request(driverSocket, {{"op", "quit"}});
		if (!host.waitForFinished(30000))
			host.kill();
		service.stop();
		say(QString("studio-host exited with code %1").arg(host.exitCode()));
		if (keep)
			say("files kept in " + work.path());
		return success && host.exitStatus() == QProcess::NormalExit && host.exitCode() == 0 ? 0 : 1;
	};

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
		return finish(false);
	}
	say(QString("helper online (pid %1, port %2); ownership: %3")
		.arg(status["pid"].toDouble())
		.arg(status["port"].toInt())
		.arg(status["ownership"].toObject()["reason"].toString()));

	// The host opens the console; the dock shows the code the helper got from the service.
	if (!console.open(service.consoleUrl(), logs + "chromedriver.log", work.path() + "/browser-profile")) {
		say("vt-demo: the host's browser: " + console.error());
		return finish(false);
	}
	say("the host's console is open in headless Chromium (chromedriver's log: " + logs + "chromedriver.log)");
	static const QRegularExpression userCode("^Код: ([A-Z]{4}-[A-Z]{4})$");
	QString dockLine;
	const bool codeShown = waitFor(
	    [&] {
		    dockLine = request(driverSocket, {{"op", "pairing-code"}}).value("code").toString();
		    return userCode.match(dockLine).hasMatch();
	    },
	    clock, deadline);
	if (!codeShown) {
		say("vt-demo: the dock shows no pairing code: «" + dockLine + "»");
		return finish(false);
	}
	say("the dock shows «" + dockLine + "»; the host types it into the console");
	const Click pairing = console.pair(userCode.match(dockLine).captured(1), "Демо-трансляция");
	if (!pairing.ok) {
		say("vt-demo: pairing: " + console.error());
		return finish(false);
	}
	// The helper collects its key at the service's polling interval.
	const bool paired = waitFor(
	    [&] {
		    dockLine = request(driverSocket, {{"op", "pairing-code"}}).value("code").toString();
		    return dockLine == QStringLiteral("Игра подключена");
	    },
	    clock, deadline);
	if (!paired) {
		say("vt-demo: the helper did not pair; the dock says «" + dockLine + "»");
		return finish(false);
	}
	say("console: «" + pairing.status + "»; the dock: «" + dockLine + "»");

	// From before the first click to after the last one, every program frame is measured.
	const vt::onair::ClockBridge clocks;
	vt::onair::ProgramWatch watch(control);
	watch.start();
	request(control, {{"op", "grab"}});
	const bool resumed = waitFor(
	    [&] {
		    return !request(driverSocket, {{"op", "resume"}}).value("hold").toBool();
	    },
	    clock, deadline);
	say(resumed ? "AUTO: automatic control handed to the helper" : "vt-demo: resume was refused");

	const auto acknowledged = [&] {
		QStringList ids;
		for (const QJsonObject &event : vt::readEventLog(root)) {
			if (event["event"].toString() == QLatin1String("ack-durable"))
				ids << event["id"].toString();
		}
		return ids;
	};
	QNetworkAccessManager network;
	network.setProxy(QNetworkProxy::NoProxy);
	const QString playersUrl = QString("http://127.0.0.1:%1/%2/players.json")
				       .arg(status["port"].toInt())
				       .arg(status["capability"].toString());
	const QStringList names = {"Анна", "Борис", "Вера", "Глеб", "Дина"};

	// One click: the console's answer, then the proposals it brings, acknowledged.
	const auto play = [&](Step &step, const std::function<Click()> &clickIt) {
		const QStringList before = acknowledged();
		step.click = clickIt();
		if (!step.click.ok) {
			say(QString("vt-demo: «%1»: %2").arg(step.button, console.error()));
			return false;
		}
		if (!step.consoleShot.isEmpty())
			console.screenshot(step.consoleShot);
		QElapsedTimer waited;
		waited.start();
		QStringList now;
		step.acknowledged = waitFor(
		    [&] {
			    now = acknowledged();
			    return now.size() >= before.size() + step.expectedAcks;
		    },
		    waited, kStepWaitMs);
		step.ids = now.mid(before.size());
		if (step.kind == QLatin1String("players")) {
			// No proposal: the helper's player-row page lists the table.
			QJsonArray listed;
			step.acknowledged = waitFor(
			    [&] {
				    listed = fetchJson(network, playersUrl).value("players").toArray();
				    return listed.size() == names.size();
			    },
			    waited, kStepWaitMs);
			step.note = QString("%1 players in the helper's player row").arg(listed.size());
		}
		pause(kSettleMs);
		return step.acknowledged;
	};

	// The game, with a screenshot of the console after each click and the program after its acks.
	QList<Step> game;
	const auto gameStep = [&](const QString &kind, const QString &button, int acks) {
		Step step;
		step.kind = kind;
		step.button = button;
		step.expectedAcks = acks;
		step.consoleShot = QString("%1/console-%2.png").arg(tiles).arg(game.size() + 1);
		step.tile = QString("%1/program-%2.png").arg(tiles).arg(game.size() + 1);
		game.append(step);
		return &game.last();
	};
	const QString firstArtwork = pictures + "/artwork-0.jpg";
	bool played = resumed && writeArtwork(firstArtwork, 0);
	const struct {
		const char *kind;
		const char *button;
		int acks;
		std::function<Click()> click;
	} script[] = {
	    {"players", "Сохранить игроков", 0, [&] { return console.savePlayers(names); }},
	    // A night is privacy at once and the closed night right after it.
	    {"night", "Ночь", 2, [&] { return console.night(); }},
	    {"privacy", "Приватность", 1, [&] { return console.privacy(); }},
	    {"artwork", "Загрузить обложку", 1, [&] { return console.uploadArtwork(firstArtwork); }},
	    {"music", "Установить", 1, [&] { return console.music(60); }},
	    {"day", "День", 1, [&] { return console.day(); }},
	};
	for (const auto &entry : script) {
		if (!played || clock.elapsed() > deadline)
			break;
		Step *step = gameStep(entry.kind, entry.button, entry.acks);
		played = play(*step, entry.click);
		if (played) {
			request(control, {{"op", "grab"}, {"file", step->tile}});
			step->levels = request(control, {{"op", "levels"}, {"ms", kLevelsMs}});
		}
		say(QString("%1 «%2»: console says «%3»; %4")
			.arg(game.size())
			.arg(step->button, step->click.status)
			.arg(step->note.isEmpty() ? QString("%1 proposal(s) acknowledged").arg(step->ids.size())
						  : step->note));
	}

	// The latency clicks: night, artwork over its curtain, day, in turn.
	QList<Step> timed;
	if (played && latencyClicks > 0)
		say(QString("timing %1 clicks: night, artwork, day in turn").arg(latencyClicks));
	for (int i = 0; played && i < latencyClicks && clock.elapsed() < deadline; ++i) {
		Step step;
		switch (i % 3) {
		case 0:
			step = {"night", "Ночь", 2};
			played = play(step, [&] { return console.night(); });
			break;
		case 1: {
			const QString picture = QString("%1/artwork-%2.jpg").arg(pictures).arg(i + 1);
			step = {"artwork", "Загрузить обложку", 1};
			played =
			    writeArtwork(picture, i + 1) && play(step, [&] { return console.uploadArtwork(picture); });
			break;
		}
		default:
			step = {"day", "День", 1};
			played = play(step, [&] { return console.day(); });
			break;
		}
		timed.append(step);
	}

	watch.stop();
	if (!watch.waitForReplies(20000))
		say("vt-demo: some program frames did not come back");
	for (const QString &error : watch.errors())
		say("vt-demo: watching the program: " + error);
	QList<Step *> all;
	for (Step &step : game)
		all.append(&step);
	for (Step &step : timed)
		all.append(&step);
	settleSteps(all, root, watch, clocks);

	// The timeline: each click, then each proposal it brought with what OBS showed and how long
	// each stage took.
	double startAt = 0;
	for (const QJsonObject &event : vt::readEventLog(root)) {
		if (event["event"].toString() == QLatin1String("operator-resume")) {
			startAt = event["at"].toDouble();
			break;
		}
	}
	say("");
	say("  t(s)  the host's click: when the program showed it");
	say("        propose→applied  applied→ack  applied→on air  music/room/mix dB RMS   what was proposed: "
	    "what the broadcast showed");
	for (const Step &step : game) {
		say(QString("%1  «%2»: %3%4")
			.arg((step.click.clickMs - startAt) / 1000.0, 6, 'f', 2)
			.arg(step.button, clickOnAirText(step), step.note.isEmpty() ? QString() : "; " + step.note));
		const QString music = sourceNamed(step.levels, "music");
		const QString room = sourceNamed(step.levels, "room");
		for (const Proposal &proposal : step.proposals) {
			say(QString("        %1 ms %2 ms  %3  %4  %5: %6%7")
				.arg(proposal.appliedMs - proposal.proposedMs, 12, 'f', 0)
				.arg(proposal.ackMs - proposal.appliedMs, 8, 'f', 0)
				.arg(proposalOnAirText(proposal), 14)
				.arg(QString("%1/%2/%3")
					 .arg(levelText(step.levels, music), levelText(step.levels, room),
					      mixText(step.levels)),
				     -22)
				.arg(describeProposal(proposal.proposal))
				.arg(proposal.ack.value("success").toBool() ? "" : "FAILED: ")
				.arg(describeEffects(proposal.ack)));
			if (!proposal.onAir.problem.isEmpty())
				say("        on air: " + proposal.onAir.problem);
		}
	}
	for (const QJsonObject &event : vt::readEventLog(root)) {
		if (event["event"].toString() == QLatin1String("hold") && event["at"].toDouble() > startAt)
			say(QString("%1  HOLD: %2")
				.arg((event["at"].toDouble() - startAt) / 1000.0, 6, 'f', 2)
				.arg(event["reason"].toString()));
	}
	say("");
	say("  click: the press as the console page dispatched it; propose: the helper sent it; on air: the first");
	say("  program frame that differs from the one before the click (or the proposal); fr: the frames OBS");
	say("  finished after the click (or the apply), that one included; muted: the source's level does not reach");
	say("  the mix. \"executed\" is logged after the change and its checkpoint, so a frame that finishes in");
	say("  between shows it before \"applied\" (0 fr).");

	// The latency table: from the click to the program frame that shows it.
	bool measuredAll = true;
	if (!timed.isEmpty()) {
		struct Row {
			QString kind;
			QList<double> ms, frames, toPropose, toApplied, toOnAir;
		};
		QList<Row> rows = {{"night"}, {"artwork"}, {"day"}, {"all"}};
		int unmeasured = 0;
		for (const Step &step : timed) {
			if (!step.onAir.changed || !step.onAir.problem.isEmpty()) {
				++unmeasured;
				continue;
			}
			for (Row &row : rows) {
				if (row.kind != step.kind && row.kind != QLatin1String("all"))
					continue;
				const double applied = firstApplied(step);
				const double proposed = firstProposed(step);
				row.ms << step.onAir.shownAtMs - step.click.clickMs;
				row.frames << step.onAir.framesAfterPropose;
				row.toPropose << proposed - step.click.clickMs;
				row.toApplied << applied - proposed;
				row.toOnAir << step.onAir.shownAtMs - applied;
			}
		}
		measuredAll = unmeasured == 0 && timed.size() == latencyClicks;
		say("");
		say(QString(
			"Latency: the host's click in the console → the first program frame that shows it (%1 clicks)")
			.arg(timed.size()));
		say("  what      clicks  median ms  worst ms  median fr  worst fr   medians: click→propose  "
		    "propose→applied  applied→on air");
		for (const Row &row : rows) {
			if (row.ms.isEmpty())
				continue;
			say(QString("  %1 %2 %3 %4 %5 %6   %7 ms %8 ms %9 ms")
				.arg(row.kind, -8)
				.arg(row.ms.size(), 7)
				.arg(medianOf(row.ms), 10, 'f', 0)
				.arg(*std::max_element(row.ms.begin(), row.ms.end()), 9, 'f', 0)
				.arg(medianOf(row.frames), 10, 'f', 1)
				.arg(*std::max_element(row.frames.begin(), row.frames.end()), 9, 'f', 0)
				.arg(medianOf(row.toPropose), 14, 'f', 0)
				.arg(medianOf(row.toApplied), 14, 'f', 0)
				.arg(medianOf(row.toOnAir), 14, 'f', 0));
		}
		if (unmeasured > 0)
			say(QString("  %1 click(s) not measured: the frames did not show a change").arg(unmeasured));
		say(QString(
			"  goal: a median of %1 ms; fr: OBS's program frames after the click, the one that shows it "
			"included")
			.arg(kGoalMedianMs, 0, 'f', 0));
	}

	const bool sheetWritten = writeContactSheet(
	    sheet, game, "Vantorra Broadcast demo: the host's console after each click, the program once it is on air");
	say("");
	say(sheetWritten ? "contact sheet: " + sheet : "vt-demo: could not write the contact sheet " + sheet);
	if (!screenshot.isEmpty()) {
		const QJsonObject shot = request(control, {{"op", "screenshot"}, {"file", screenshot}});
		say(shot.value("ok").toBool() ? "screenshot: " + screenshot
					      : "vt-demo: no screenshot: " + shot.value("error").toString());
	}
	const bool gameDone = played && game.size() == int(std::size(script)) &&
			      std::all_of(game.begin(), game.end(), [](const Step &step) { return step.acknowledged; });
	return finish(gameDone && measuredAll && sheetWritten);
}
