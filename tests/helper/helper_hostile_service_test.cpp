// The shipped helper against a game service that speaks the protocol wrongly: answers that are not
// JSON, far too large or that trickle in, redirects to another address, strange stream messages,
// artwork that is not what it claims, a certificate that must not be trusted. Whatever the service
// does, the helper stays up, keeps beating towards the plug-in (the test plays the plug-in on its
// pipes), proposes nothing that the game did not ask for, and says why on stderr.

#include "fake_game_service.h"
#include "helper_run.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QSslCertificate>
#include <QSslKey>
#include <QStandardPaths>
#include <QtTest>

using namespace helper_test;

namespace {

// Tests shorten the helper's request deadline so that a trickle is given up on in seconds.
const int kDeadlineMs = 2000;
// Long enough for a retry after a failure, the key's first poll (the fake's interval is 1 s), the
// reconnection backoff and the 5 s grace on a busy machine.
const int kRecoverMs = 20000;

// Sixteen MiB, written as decimal text because it fills a header value. Each responder turns it
// back into a number for the body size. It is sixteen times the 1048576-byte limit that the
// pairing rows expect the helper to report.
const QByteArray kHugeSize = QByteArray::number(16 * 1024 * 1024);
// 52428800 bytes is more than six times the 8388608-byte artwork limit named in the artwork rows.
// So both the declared length and a counted body go over it.
const qsizetype kFiftyMegabytes = 50 * 1024 * 1024;

// Builds a real 320x180 PNG, the same size that artworkGoesWrong announces in its event. A correct
// picture therefore differs from the event only where a row makes it differ.
QByteArray pngBytes()
{
	QImage image(320, 180, QImage::Format_RGB32);
	// QImage leaves the pixel data of a new image undefined, so the fill gives every pixel a known
	// value before encoding.
	image.fill(Qt::darkGreen);
	QByteArray bytes;
	// The QBuffer writes straight into bytes, so whatever save() encodes is what the function
	// returns.
	QBuffer buffer(&bytes);
	buffer.open(QIODevice::WriteOnly);
	image.save(&buffer, "png");
	return bytes;
}

// Builds an HTTP/1.1 response head ending in the blank line. For example, head(200,
// "application/json", 400) gives a status line with reason X, the content type, "Content-Length:
// 400", "Connection: close" and then CRLF CRLF. A negative length leaves out Content-Length, so
// only the closing connection marks the end of the body.
QByteArray head(int status, const QByteArray &type, qint64 length)
{
	return "HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: " + type +
	       (length >= 0 ? "\r\nContent-Length: " + QByteArray::number(length) : QByteArray()) +
	       "\r\nConnection: close\r\n\r\n";
}

// A faulty answer by name: the ones the pairing and the artwork rows share.
FakeGameService::Responder answerFor(const QString &fault, const Elsewhere &elsewhere)
{
	// Maps a row's fault name to a responder. Names it does not know ("text as PNG", "noise as
	// PNG", "another picture") fall through to the empty responder at the end, and
	// artworkGoesWrong relies on that.
	if (fault == QLatin1String("not JSON"))
		return [](QTcpSocket *s, const FakeRequest &) {
			// The status is a success, so the helper can only notice the fault from the body.
			answerHttp(s, 200, "text/html", "<html>maintenance</html>");
		};
	if (fault == QLatin1String("16 MB with its length"))
		return [](QTcpSocket *s, const FakeRequest &) {
			// The length is declared honestly, so the helper can refuse on the header alone or by
			// counting the body as it arrives.
			s->write(head(200, "application/json", kHugeSize.toLongLong()));
			s->write(QByteArray(kHugeSize.toLongLong(), ' '));
		};
	if (fault == QLatin1String("16 MB without a length"))
		return [](QTcpSocket *s, const FakeRequest &) {
			// With no Content-Length, the body runs until the connection closes.
			s->write(head(200, "application/json", -1));
			s->write(QByteArray(kHugeSize.toLongLong(), ' '));
			// disconnectFromHost lets the pending 16 MiB finish writing before the socket closes,
			// so the helper sees the whole oversized body and then the end.
			s->disconnectFromHost();
		};
	if (fault == QLatin1String("50 MB with its length"))
		return [](QTcpSocket *s, const FakeRequest &) {
			s->write(head(200, "image/png", kFiftyMegabytes));
			// The 8-byte PNG signature plus kFiftyMegabytes - 8 zero bytes add up to exactly the
			// declared length.
			s->write(QByteArray("\x89PNG\r\n\x1a\n") + QByteArray(kFiftyMegabytes - 8, '\0'));
		};
	if (fault == QLatin1String("50 MB without a length"))
		return [](QTcpSocket *s, const FakeRequest &) {
			s->write(head(200, "image/png", -1));
			s->write(QByteArray("\x89PNG\r\n\x1a\n") + QByteArray(kFiftyMegabytes - 8, '\0'));
			s->disconnectFromHost();
		};
	if (fault == QLatin1String("trickle"))
		return [](QTcpSocket *s, const FakeRequest &) {
			// Announces 400 bytes of body and hands head and body to drip. The expected reason is
			// "no complete answer within 2000 ms", so the answer must still be incomplete when the
			// shortened deadline passes.
			drip(s, head(200, "application/json", 400), QByteArray(400, ' '));
		};
	if (fault == QLatin1String("302 elsewhere") || fault == QLatin1String("307 elsewhere")) {
		// The first three characters are the status, so "302 elsewhere" gives 302 and "307
		// elsewhere" gives 307.
		const int status = fault.left(3).toInt();
		// Points at a second listener. The tests require elsewhere.connections to stay 0, so a
		// helper that followed the redirect would be caught there.
		const QByteArray location = elsewhere.url();
		// status and location are captured by value because the responder is called long after
		// answerFor has returned.
		return [status, location](QTcpSocket *s, const FakeRequest &) {
			answerHttp(s, status, "text/plain", "moved", "Location: " + location + "\r\n");
		};
	}
	// An empty Responder tests false in artworkGoesWrong, which then leaves the fake's normal
	// artwork answer in place.
	return {};
}

} // namespace

// Each test function builds its own FakeGameService, Elsewhere and HelperRun, so rows share
// nothing. The only shared things are the certificates made once in initTestCase.
class HelperHostileServiceTest : public QObject {
	Q_OBJECT

private slots:
	void initTestCase();

	void pairingAnswersGoWrong_data();
	void pairingAnswersGoWrong();
	void streamGoesWrong_data();
	void streamGoesWrong();
	void artworkGoesWrong_data();
	void artworkGoesWrong();
	void certificateNotTrusted_data();
	void certificateNotTrusted();

private:
	// Writes integration-config.json pointing at the fake and starts the helper with the memory
	// keychain and the short deadline. It then plays the plug-in's first authority. It returns
	// false if the config cannot be written or the helper does not start.
	bool startHelper(HelperRun &run, const FakeGameService &fake, const QString &scheme = QStringLiteral("http"),
			 const QString &host = QStringLiteral("127.0.0.1"));
	// True once the helper follows a stream of the fake's that takes events.
	bool following(HelperRun &run, FakeGameService &fake);
	// The helper is still running and beats again after everything said so far.
	bool stillBeating(HelperRun &run);
	// A day sent now is proposed, and it is the only proposal of the whole run.
	void onlyTheDayIsProposed(HelperRun &run, FakeGameService &fake);

	// Lives as long as the test object, so the keys and certificates from initTestCase are still
	// on disk when each certificateNotTrusted row runs.
	QTemporaryDir certificates;
	// Set only when all four openssl steps succeed. startHelper passes the CA only in that case,
	// and certificateNotTrusted skips otherwise.
	bool haveCertificates = false;
};

void HelperHostileServiceTest::initTestCase()
{
	// A test authority, a server certificate it signed for localhost, one it signed for another
	// name and a self-signed one for localhost; private keys live only in this run's temporary dir.
	const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
	// Without openssl, haveCertificates stays false. Only the certificate rows are skipped; the
	// plain HTTP tests still run.
	if (openssl.isEmpty())
		return;
	const QString dir = certificates.path();
	// A step counts only if openssl ends within 30 s, normally, with exit code 0. A hang, a crash
	// or an error all make the whole certificate set unavailable.
	const auto run = [&](const QStringList &arguments) {
		QProcess process;
		process.setWorkingDirectory(dir);
		process.start(openssl, arguments);
		return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit &&
		       process.exitCode() == 0;
	};
	// P-256 keys with -nodes, so the private keys are written unencrypted and QSslKey can read
	// them later without a passphrase.
	const QStringList ec{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
			     QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
	// Writes name.pem and name-test-only.key with a 2-day validity. The extensions list carries
	// any extra -addext options.
	const auto selfSigned = [&](const QString &name, const QString &subject, const QStringList &extensions) {
		return run(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ec +
			   QStringList{QStringLiteral("-keyout"), name + QStringLiteral("-test-only.key"),
				       QStringLiteral("-out"), name + QStringLiteral(".pem"), QStringLiteral("-days"),
				       QStringLiteral("2"), QStringLiteral("-subj"), subject} +
			   extensions);
	};
	// Writes a subjectAltName extension file and a CSR, then signs it with ca.pem and
	// ca-test-only.key. It therefore needs the authority to exist already. -CAcreateserial creates
	// the serial file on the first signing.
	const auto signedByCa = [&](const QString &name, const QString &altNames) {
		QFile extensions(QDir(dir).filePath(name + QStringLiteral(".ext")));
		// If the extension file cannot be written, the certificate is not made and the whole set
		// is treated as missing.
		if (!extensions.open(QIODevice::WriteOnly))
			return false;
		extensions.write("subjectAltName=" + altNames.toLatin1() + "\n");
		extensions.close();
		return run(QStringList{QStringLiteral("req")} + ec +
			   QStringList{QStringLiteral("-keyout"), name + QStringLiteral("-test-only.key"),
				       QStringLiteral("-out"), name + QStringLiteral(".csr"), QStringLiteral("-subj"),
				       QStringLiteral("/CN=") + name}) &&
		       run({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
			    name + QStringLiteral(".csr"), QStringLiteral("-CA"), QStringLiteral("ca.pem"),
			    QStringLiteral("-CAkey"), QStringLiteral("ca-test-only.key"),
			    QStringLiteral("-CAcreateserial"), QStringLiteral("-days"), QStringLiteral("2"),
			    QStringLiteral("-out"), name + QStringLiteral(".pem"), QStringLiteral("-extfile"),
			    name + QStringLiteral(".ext")});
	};
	// The authority must come first because signedByCa reads its files, and the && chain stops at
	// the first failure. "elsewhere" chains to the trusted authority but names only game.example,
	// so it fails for localhost on its name alone. "self-signed" names localhost but chains to no
	// trusted authority.
	haveCertificates = selfSigned(QStringLiteral("ca"), QStringLiteral("/CN=Vantorra test authority"),
				      {QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
				       QStringLiteral("-addext"), QStringLiteral("keyUsage=critical,keyCertSign")}) &&
			   signedByCa(QStringLiteral("localhost"), QStringLiteral("DNS:localhost")) &&
			   signedByCa(QStringLiteral("elsewhere"), QStringLiteral("DNS:game.example")) &&
			   selfSigned(QStringLiteral("self-signed"), QStringLiteral("/CN=localhost"),
				      {QStringLiteral("-addext"), QStringLiteral("subjectAltName=DNS:localhost")});
}

bool HelperHostileServiceTest::startHelper(HelperRun &run, const FakeGameService &fake, const QString &scheme,
					   const QString &host)
{
	QFile config(QDir(run.root.path()).filePath(QStringLiteral("integration-config.json")));
	if (!config.open(QIODevice::WriteOnly))
		return false;
	config.write(
	    QJsonDocument(QJsonObject{{"backendURL", QStringLiteral("%1://%2:%3").arg(scheme, host).arg(fake.port())},
				      {"keychainAccount", "device-" + run.session}})
		.toJson());
	config.close();
	QProcessEnvironment environment = HelperRun::defaultEnvironment();
	// The keychain test removes this variable to reach a real Secret Service; these runs set it to
	// memory instead.
	environment.insert(QStringLiteral("VT_HELPER_KEYCHAIN"), QStringLiteral("memory"));
	// Several expected reasons embed kDeadlineMs, so a different deadline here must match the text
	// in the rows.
	environment.insert(QStringLiteral("VT_HELPER_REQUEST_DEADLINE_MS"), QString::number(kDeadlineMs));
	// The CA is set for HTTP runs too. It only matters for the https rows of
	// certificateNotTrusted.
	if (haveCertificates)
		environment.insert(QStringLiteral("VT_HELPER_BACKEND_CA"),
				   QDir(certificates.path()).filePath("ca.pem"));
	if (!run.startStandard(environment))
		return false;
	// Acts as the plug-in's first authority, epoch 1 and not HOLD, so proposals checked later can
	// carry an epoch and are not held back.
	run.sendAuthority(1, false);
	return true;
}

bool HelperHostileServiceTest::following(HelperRun &run, FakeGameService &fake)
{
	// Waits until the fake has a stream that is both ready and current. The long kRecoverMs covers
	// the helper's retries after the row's fault. On a timeout the helper's stderr is logged to
	// show why.
	const bool ready = QTest::qWaitFor([&] { return fake.ready && fake.current; }, kRecoverMs);
	if (!ready)
		qWarning() << "no stream of the fake's is ready; the helper said:" << run.stderrText;
	return ready;
}

bool HelperHostileServiceTest::stillBeating(HelperRun &run)
{
	// Only messages that arrive after this call count, so a heartbeat sent before a failure cannot
	// pass the check.
	const qsizetype from = run.messages.size();
	// qWaitFor keeps processing events, which is how run.messages grows while the predicate is
	// polled. The process must also still be running once the wait ends.
	return QTest::qWaitFor(
		   [&] {
			   for (qsizetype i = from; i < run.messages.size(); ++i)
				   if (run.messages.at(i).object.value("type") == QLatin1String("heartbeat"))
					   return true;
			   return false;
		   },
		   kWaitMs) &&
	       run.process.state() == QProcess::Running;
}

void HelperHostileServiceTest::onlyTheDayIsProposed(HelperRun &run, FakeGameService &fake)
{
	QVERIFY(following(run, fake));
	// A fresh day event from the fake, sent only once the helper follows a stream.
	fake.sendEvent({{"type", "phase"}, {"value", "day"}});
	const QJsonObject day = run.next(QStringLiteral("propose"));
	QCOMPARE(day.value("action").toString(), QStringLiteral("phase"));
	// The default true makes a proposal without a "night" key fail as surely as a night proposal.
	QCOMPARE(day.value("night").toBool(true), false);
	// The count covers the whole run. Any proposal caused by the faulty part, such as the night
	// phases in the nonsense row, would make it more than 1.
	QCOMPARE(run.countOf(QStringLiteral("propose")), 1);
	QVERIFY(stillBeating(run));
}

void HelperHostileServiceTest::pairingAnswersGoWrong_data()
{
	// path picks the endpoint that misbehaves, fault picks the responder from answerFor, and why
	// is a piece of the stderr reason to wait for.
	QTest::addColumn<QByteArray>("path");
	QTest::addColumn<QString>("fault");
	QTest::addColumn<QString>("why");

	const QByteArray code = "/v1/device/code";
	const QByteArray token = "/v1/device/token";
	QTest::newRow("code: not JSON") << code << "not JSON"
					<< "no device code (no usable code in the answer)";
	// The reason is cut off before its closing parenthesis, so it matches whatever detail the
	// helper adds after the limit.
	QTest::newRow("code: 16 MB with its length") << code << "16 MB with its length"
						     << "no device code (larger than 1048576 bytes";
	QTest::newRow("code: 16 MB without a length") << code << "16 MB without a length"
						      << "no device code (larger than 1048576 bytes";
	QTest::newRow("code: trickles")
	    << code << "trickle" << QStringLiteral("no device code (no complete answer within %1 ms)").arg(kDeadlineMs);
	// The code endpoint is redirected with 307 and the token endpoint with 302, so the pairing
	// rows cover both redirect statuses.
	QTest::newRow("code: redirected elsewhere") << code << "307 elsewhere"
						    << "no device code (HTTP 307, a redirect, not followed)";
	QTest::newRow("key: not JSON") << token << "not JSON"
				       << "the token answer holds no usable key";
	QTest::newRow("key: redirected elsewhere") << token << "302 elsewhere"
						   << "polling for the key failed (HTTP 302, a redirect, not followed)";
	QTest::newRow("key: trickles")
	    << token << "trickle"
	    << QStringLiteral("polling for the key failed (no complete answer within %1 ms)").arg(kDeadlineMs);
}

void HelperHostileServiceTest::pairingAnswersGoWrong()
{
	QFETCH(QByteArray, path);
	QFETCH(QString, fault);
	QFETCH(QString, why);

	Elsewhere elsewhere;
	FakeGameService fake;
	QVERIFY(fake.listen());
	// Only the row's path gets the faulty responder. Every other endpoint of the fake answers
	// normally.
	fake.fault(path, answerFor(fault, elsewhere));
	HelperRun run;
	QVERIFY(startHelper(run, fake));
	// On failure the message is the helper's whole stderr.
	QVERIFY2(run.waitForStderr(why, kRecoverMs), run.stderrText.constData());
	QVERIFY(stillBeating(run));
	// Once the service answers properly the helper pairs after all, and follows the game.
	QVERIFY(run.waitForLine(compact({{"code", "Игра подключена"}, {"session", run.session}, {"type", "pairing"}}),
				kRecoverMs));
	onlyTheDayIsProposed(run, fake);
	// No row may reach the other address, whether through a redirect or otherwise.
	QCOMPARE(elsewhere.connections, 0);
	// Pairing faults never make the helper ask the plug-in to hold.
	QCOMPARE(run.countOf(QStringLiteral("backend-hold")), 0);
	// The device key the fake hands out must not appear in any log line, however the pairing went.
	QVERIFY(!run.stderrText.contains(fake.key));
}

void HelperHostileServiceTest::streamGoesWrong_data()
{
	QTest::addColumn<QString>("fault");
	QTest::addColumn<QString>("why");
	// Only the trickling frame leaves the stream silent past the grace period, so only that row
	// expects a backend-hold.
	QTest::addColumn<bool>("holds"); // the stream is silent past the grace: the plug-in must hold

	QTest::newRow("messages that are not JSON")
	    << "not JSON"
	    << "ignoring a stream message that is not a JSON object with a type" << false;
	// The expected line is for the music event with seq 12, whose level 7 lies outside 0 to 1.
	QTest::newRow("events that make no sense") << "nonsense"
						   << "game: music (seq 12) skipped: no level from 0 to 1" << false;
	// 1009 is the WebSocket close code for a message too big to process, so the helper must close
	// the stream for that reason.
	QTest::newRow("a 16 MB message") << "16 MB"
					 << "the stream closed (1009" << false;
	QTest::newRow("a binary message") << "binary"
					  << "a binary message (64 bytes) on the stream" << false;
	QTest::newRow("a frame that trickles in") << "trickling frame"
						  << "nothing from the stream for 5000 ms" << true;
	QTest::newRow("a handshake that trickles in")
	    << "trickling handshake" << QStringLiteral("the stream did not open within %1 ms").arg(kDeadlineMs)
	    << false;
	// A prefix only: whatever detail the helper gives about the 307 may follow it.
	QTest::newRow("a handshake redirected elsewhere") << "redirected handshake"
							  << "the stream did not open (" << false;
}

void HelperHostileServiceTest::streamGoesWrong()
{
	QFETCH(QString, fault);
	QFETCH(QString, why);
	QFETCH(bool, holds);

	Elsewhere elsewhere;
	FakeGameService fake;
	QVERIFY(fake.listen());
	// Sends an object as one compact JSON text message, the way normal events travel.
	const auto send = [](QWebSocket *stream, const QJsonObject &message) {
		stream->sendTextMessage(QString::fromUtf8(compact(message)));
	};
	if (fault == QLatin1String("not JSON")) {
		fake.streamFault([](QWebSocket *stream, QTcpSocket *) {
			// Each text fails differently: not JSON at all, cut off, an array, a numeric type, and
			// null. None is an object with a string type.
			for (const char *text : {"not json", "{\"type\":", "[1,2,3]", "{\"type\":42}", "null"})
				stream->sendTextMessage(QString::fromLatin1(text));
			return true;
		});
	} else if (fault == QLatin1String("nonsense")) {
		// fake is captured by reference so the responder can move its sequence on after sending.
		fake.streamFault([&fake, send](QWebSocket *stream, QTcpSocket *) {
			// Each message breaks one rule: no seq, a seq given as a string, a level out of range,
			// an unknown phase value, a privacy event with no time, artwork on another host, and a
			// seq older than the snapshot.
			send(stream, {{"type", "phase"}, {"value", "night"}}); // no seq
			send(stream, {{"type", "phase"}, {"seq", "11"}, {"value", "night"}});
			send(stream, {{"type", "music"}, {"seq", 12}, {"level", 7}});
			send(stream, {{"type", "phase"}, {"seq", 13}, {"value", "dusk"}});
			send(stream, {{"type", "privacy"}, {"seq", 14}}); // no time: long past its moment
			send(stream, {{"type", "artwork"}, {"seq", 15}, {"url", "http://game.example/v1/artwork/1"}});
			send(stream, {{"type", "phase"}, {"seq", 9}, {"value", "night"}}); // older than the snapshot
			// Moves the fake's sequence past every seq sent above, so the day event sent later is
			// newer than anything here.
			fake.seq = 20;
			return true;
		});
	} else if (fault == QLatin1String("16 MB")) {
		fake.streamFault([](QWebSocket *stream, QTcpSocket *) {
			// 16 MiB of ASCII, which is also 16 MiB once sent as UTF-8.
			stream->sendTextMessage(QString(16 * 1024 * 1024, QLatin1Char('x')));
			return false;
		});
	} else if (fault == QLatin1String("binary")) {
		fake.streamFault([](QWebSocket *stream, QTcpSocket *) {
			// Its size matches the 64 bytes named in the expected reason.
			stream->sendBinaryMessage(QByteArray(64, '{'));
			return false;
		});
	} else if (fault == QLatin1String("trickling frame")) {
		// A text frame announcing 1,000 bytes that come one by one: the stream looks open, and
		// even the answers to the helper's pings are stuck behind it.
		fake.streamFault([](QWebSocket *, QTcpSocket *raw) {
			// Written on the raw socket beneath the WebSocket, so the frame never completes and
			// the stream carries nothing after it.
			drip(raw, QByteArray("\x81\x7e\x03\xe8", 4), QByteArray(1000, 'x'), 200);
			return false;
		});
	} else if (fault == QLatin1String("trickling handshake")) {
		fake.fault("/v1/events", [](QTcpSocket *s, const FakeRequest &) {
			// An empty head, then a 101 response head dripped out without its closing blank line,
			// so the upgrade never finishes.
			drip(s, QByteArray(), "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n", 100);
		});
	} else if (fault == QLatin1String("redirected handshake")) {
		// The redirect points the WebSocket at the other listener by its ws: address.
		const QByteArray location = elsewhere.url("/v1/events").replace("http:", "ws:");
		fake.fault("/v1/events", [location](QTcpSocket *s, const FakeRequest &) {
			answerHttp(s, 307, "text/plain", "moved", "Location: " + location + "\r\n");
		});
	}

	HelperRun run;
	QVERIFY(startHelper(run, fake));
	QVERIFY2(run.waitForStderr(why, kRecoverMs), run.stderrText.constData());
	QVERIFY(stillBeating(run));
	// The trickling frame must first make the helper tell the plug-in to hold, before the stream
	// is allowed to recover.
	if (holds)
		QVERIFY(!run.next(QStringLiteral("backend-hold"), kRecoverMs).isEmpty());
	onlyTheDayIsProposed(run, fake);
	QCOMPARE(elsewhere.connections, 0);
	// "not JSON" is the only fault name containing JSON. So only that row also checks that no hold
	// was ever asked for.
	if (!holds && fault.contains(QLatin1String("JSON")))
		QCOMPARE(run.countOf(QStringLiteral("backend-hold")), 0);
	QVERIFY(!run.stderrText.contains(fake.key));
}

void HelperHostileServiceTest::artworkGoesWrong_data()
{
	QTest::addColumn<QString>("fault");
	QTest::addColumn<QString>("why");

	// 8388608 bytes is 8 MiB, the artwork limit. Both the declared-length and counted-length rows
	// must name it.
	QTest::newRow("50 MB with its length") << "50 MB with its length"
					       << "fetch failed: larger than 8388608 bytes";
	QTest::newRow("50 MB without a length") << "50 MB without a length"
						<< "fetch failed: larger than 8388608 bytes";
	QTest::newRow("text claiming to be a PNG") << "text as PNG"
						   << "not a PNG or JPEG picture";
	// A prefix only, because the rest of the reason describes what was wrong with the decoded
	// picture.
	QTest::newRow("a PNG signature and then noise") << "noise as PNG"
							<< "skipped: the picture";
	QTest::newRow("not the announced picture") << "another picture"
						   << "not the one the event announced";
	QTest::newRow("trickles") << "trickle"
				  << QStringLiteral("fetch failed: no complete answer within %1 ms").arg(kDeadlineMs);
	QTest::newRow("302 elsewhere") << "302 elsewhere"
				       << "fetch failed: HTTP 302, a redirect, not followed";
	QTest::newRow("307 elsewhere") << "307 elsewhere"
				       << "fetch failed: HTTP 307, a redirect, not followed";
}

void HelperHostileServiceTest::artworkGoesWrong()
{
	QFETCH(QString, fault);
	QFETCH(QString, why);

	Elsewhere elsewhere;
	FakeGameService fake;
	QVERIFY(fake.listen());
	// The fake serves both its artwork entry and any row fault at this path.
	const QByteArray path = "/v1/artwork/7";
	// What the event announces; the served bytes match it unless the row is about a mismatch.
	QByteArray announced = pngBytes();
	// The announced bytes are also what is served (except in the "another picture" row). So size
	// and hash agree with the event, and only the contents give the text or noise away.
	if (fault == QLatin1String("text as PNG"))
		announced = "this is not a picture at all\n";
	else if (fault == QLatin1String("noise as PNG"))
		announced = QByteArray("\x89PNG\r\n\x1a\n") + QByteArray(4096, '\x5a');
	else if (fault.startsWith(QLatin1String("50 MB")))
		announced = QByteArray(kFiftyMegabytes, '\0');
	fake.artwork.insert(path,
			    {"image/png", fault == QLatin1String("another picture") ? pngBytes() + "x" : announced});
	// Only fault names answerFor knows replace the normal artwork answer; the others are served
	// from fake.artwork.
	if (const FakeGameService::Responder responder = answerFor(fault, elsewhere))
		fake.fault(path, responder);

	HelperRun run;
	QVERIFY(startHelper(run, fake));
	QVERIFY(following(run, fake));
	// Every announced field comes from the announced bytes: their size, the 320x180 of pngBytes
	// and their SHA-256 in hex.
	fake.sendEvent(
	    {{"type", "artwork"},
	     {"url", QString::fromLatin1(path)},
	     {"contentType", "image/png"},
	     {"bytes", announced.size()},
	     {"width", 320},
	     {"height", 180},
	     {"sha256", QString::fromLatin1(QCryptographicHash::hash(announced, QCryptographicHash::Sha256).toHex())}});
	// fake.seq is read after sendEvent and taken as the seq of the artwork event just sent.
	const QString line = QStringLiteral("game: artwork (seq %1) skipped: ").arg(fake.seq);
	QVERIFY2(run.waitForStderr(line, kRecoverMs), run.stderrText.constData());
	// The specific reason may sit anywhere in stderr, not necessarily on the skip line itself.
	QVERIFY2(run.stderrText.contains(why.toUtf8()), run.stderrText.constData());
	// The service hears that nothing came of it, and nothing reached the pilot's cache.
	QVERIFY(QTest::qWaitFor(
	    [&] {
		    for (const QString &message : fake.received)
			    if (parseObject(message.toUtf8()).value("result") == QLatin1String("skipped"))
				    return true;
		    return false;
	    },
	    kWaitMs));
	// An empty cache shows that not even a partial download of the rejected picture was kept.
	QVERIFY(QDir(QDir(run.root.path()).filePath(QStringLiteral("artwork-cache")))
		    .entryList(QDir::Files | QDir::NoDotAndDotDot)
		    .isEmpty());
	onlyTheDayIsProposed(run, fake);
	QCOMPARE(elsewhere.connections, 0);
	QCOMPARE(run.countOf(QStringLiteral("backend-hold")), 0);
}

void HelperHostileServiceTest::certificateNotTrusted_data()
{
	QTest::addColumn<QString>("certificate");
	QTest::addColumn<bool>("trusted");

	// The first row shows that the test's authority is taken at all, so the refusals below mean
	// something.
	QTest::newRow("signed by the test authority for localhost") << "localhost" << true;
	// Both refused rows use certificates that openssl made successfully, so a failure in these
	// rows comes from trust, not from missing files.
	QTest::newRow("self-signed") << "self-signed" << false;
	QTest::newRow("signed by the test authority for another host") << "elsewhere" << false;
}

void HelperHostileServiceTest::certificateNotTrusted()
{
	QFETCH(QString, certificate);
	QFETCH(bool, trusted);
	if (!haveCertificates)
		QSKIP("openssl is missing or could not make the test certificates");

	const QDir dir(certificates.path());
	QFile keyFile(dir.filePath(certificate + QStringLiteral("-test-only.key")));
	QVERIFY(keyFile.open(QIODevice::ReadOnly));
	QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
	// fromPath returns a list, and value(0) gives a null certificate if the file held none.
	tls.setLocalCertificate(QSslCertificate::fromPath(dir.filePath(certificate + QStringLiteral(".pem"))).value(0));
	// The key is read as PEM (QSslKey's default encoding) and as an EC key, matching the openssl
	// -newkey ec step.
	tls.setPrivateKey(QSslKey(&keyFile, QSsl::Ec));
	tls.setPeerVerifyMode(QSslSocket::VerifyNone); // the helper shows no certificate of its own
	FakeGameService fake(&tls);
	QVERIFY(fake.listen());

	HelperRun run;
	// The host must be the name localhost, because the certificates are checked against
	// DNS:localhost and not against the IP address.
	QVERIFY(startHelper(run, fake, QStringLiteral("https"), QStringLiteral("localhost")));
	if (trusted) {
		// With the test authority trusted, pairing proceeds to the fake's device code, which
		// proves the CA setting takes effect.
		QCOMPARE(run.next(QStringLiteral("pairing")).value("code").toString(),
			 QStringLiteral("Подключение к игре…"));
		QCOMPARE(run.next(QStringLiteral("pairing")).value("code").toString(),
			 QStringLiteral("Код: WDJB-MJHT"));
		return;
	}
	// The handshake failure must be the reason the device code was not obtained.
	QVERIFY2(run.waitForStderr(QStringLiteral("no device code (SSL handshake failed"), kRecoverMs),
		 run.stderrText.constData());
	QVERIFY(stillBeating(run));
	// Nothing was said over the connection: no request reached the service, no code was shown.
	QCOMPARE(fake.requests.size(), 0);
	QCOMPARE(run.next(QStringLiteral("pairing")).value("code").toString(), QStringLiteral("Подключение к игре…"));
	QCOMPARE(run.next(QStringLiteral("pairing")).value("code").toString(), QStringLiteral("Нет связи с игрой"));
	// No "Код: " message may appear anywhere in the run, not just among the first two.
	for (const HelperRun::Message &message : run.messages)
		QVERIFY(!message.object.value("code").toString().startsWith(QStringLiteral("Код: ")));
	QCOMPARE(run.countOf(QStringLiteral("propose")), 0);
}

QTEST_MAIN(HelperHostileServiceTest)
#include "helper_hostile_service_test.moc"
