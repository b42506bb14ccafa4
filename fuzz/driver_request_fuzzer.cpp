// The driver socket: arbitrary bytes written by a real QLocalSocket client to the armed Controller's
// driver server, which cuts the request line (at most 8192 bytes), runs handleCommand and answers.
// A tick follows every request, as the Controller's timer would.
//
// Input: byte 0 bit 0 starts without HOLD ("resume" first); the rest is up to 16 connections,
// separated by the record separator 0x1E (as in JSON text sequences), each written whole.
//
// Left out: requests whose op ends the process or acts on a helper process ("quit", "kill", "hang",
// "restart", "record"); no helper runs here, and "quit" would close the tests' main window. The op
// is read from every cut the line could have, so none slips through.
// "journal-delay" runs, but the delay is set back to 0 right after: it only makes the journal's
// worker wait in real time.
//
// Checked: a request that ends its line (or fills 8192 bytes) gets exactly one line back, one JSON
// object whose "epoch" is the Controller's; a shorter unfinished one gets nothing; the epoch never
// goes down.
#include "controller_rig.h"

#include <QLocalSocket>
#include <QSet>

#include <memory>

using namespace vt;
using namespace vt::fuzz;

namespace {

constexpr qsizetype kMaxRequestLine = 8192;
constexpr int kMaxConnections = 16;
constexpr char kSeparator = '\x1e';

// Never destroyed: the process ends with exit(), after the plug-in's static tables are gone.
ControllerRig *rig = nullptr;
QString listeningOn;
bool lastInputFailedJournal = false;

// The op of the request line for every cut the server could make.
QSet<QString> possibleOps(const QByteArray &request)
{
	const qsizetype newline = request.indexOf('\n');
	const QByteArray line = newline < 0 ? request : request.left(newline + 1);
	QSet<QString> ops;
	for (qsizetype cut : {kMaxRequestLine - 1, kMaxRequestLine, kMaxRequestLine + 1, line.size()})
		ops.insert(QJsonDocument::fromJson(line.left(cut)).object().value("op").toString());
	return ops;
}

bool excludedOp(const QSet<QString> &ops)
{
	static const QSet<QString> excluded{"quit", "kill", "hang", "restart", "record"};
	return ops.intersects(excluded);
}

void ensureListening()
{
	if (listeningOn == rig->c().driverServerName())
		return;
	if (!ControllerProbe::listen(rig->c()))
		fail("the driver server listens", rig->c().driverServerName());
	listeningOn = rig->c().driverServerName();
}

// One connection: the request written whole, then whatever comes back until the server hangs up
// (or, for a request it must keep waiting on, until our side has written everything).
QByteArray exchange(const QByteArray &request, bool answerExpected)
{
	QLocalSocket client;
	client.connectToServer(rig->c().driverServerName());
	if (!client.waitForConnected(10000))
		fail("the driver server takes a connection", client.errorString());
	client.write(request);
	while (client.bytesToWrite() > 0)
		client.waitForBytesWritten(10);
	QByteArray reply;
	if (!answerExpected) {
		// Nothing may come: let the server see the bytes, then leave.
		for (int i = 0; i < 3; ++i)
			QCoreApplication::processEvents();
		reply = client.readAll();
		client.abort();
		QCoreApplication::processEvents();
		return reply;
	}
	while (client.state() == QLocalSocket::ConnectedState) {
		QCoreApplication::processEvents();
		client.waitForReadyRead(1);
		reply += client.readAll();
	}
	reply += client.readAll();
	return reply;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	startProcess(argc, argv);
	rig = new ControllerRig(QStringLiteral("driver-request"));
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return -1;
	rig->reset(std::exchange(lastInputFailedJournal, false));
	ensureListening();
	Controller &c = rig->c();
	if (data[0] & 1) {
		c.handleCommand({{"op", "resume"}});
		rig->settleAll();
		VT_FUZZ_CHECK(!c.isHeld(), QStringLiteral("resume on the armed rig: ") + rig->ownership().reason);
	}

	const QByteArray bytes(reinterpret_cast<const char *>(data) + 1, qsizetype(size) - 1);
	int32_t epoch = c.currentEpoch();
	int connections = 0;
	for (const QByteArray &request : bytes.split(kSeparator)) {
		if (++connections > kMaxConnections)
			break;
		const QSet<QString> ops = possibleOps(request);
		if (request.isEmpty() || excludedOp(ops))
			continue;
		// A save told to fail may not come before the input ends; the next input needs a journal
		// of its own.
		lastInputFailedJournal = lastInputFailedJournal || ops.contains("journal-fail");
		const bool answerExpected = request.contains('\n') || request.size() >= kMaxRequestLine;
		const QByteArray reply = exchange(request, answerExpected);
		rig->ownership().journal().setWriteDelay(0);

		if (!answerExpected) {
			VT_FUZZ_CHECK(reply.isEmpty(), QString::fromUtf8(reply.left(200)));
		} else {
			VT_FUZZ_CHECK(reply.endsWith('\n') && reply.count('\n') == 1,
				      QStringLiteral("reply of %1 bytes: %2")
					  .arg(reply.size())
					  .arg(QString::fromUtf8(reply.left(200))));
			QJsonParseError error{};
			const QJsonDocument document = QJsonDocument::fromJson(reply, &error);
			VT_FUZZ_CHECK(error.error == QJsonParseError::NoError && document.isObject(),
				      QString::fromUtf8(reply.left(200)));
			// The status snapshot answers every op but "pairing-code". Reports of manual changes
			// that the command caused may have raised the epoch since.
			const QJsonObject object = document.object();
			if (!object.contains("code")) {
				const int replied = object.value("epoch").toInt(-1);
				VT_FUZZ_CHECK(replied >= epoch && replied <= c.currentEpoch(), text(object));
			}
		}
		rig->settleAll();
		VT_FUZZ_CHECK(c.currentEpoch() >= epoch,
			      QStringLiteral("epoch %1 after %2").arg(c.currentEpoch()).arg(epoch));
		epoch = c.currentEpoch();

		rig->manualClock().advance(50);
		c.tick();
		rig->settleAll();
		VT_FUZZ_CHECK(c.currentEpoch() >= epoch,
			      QStringLiteral("epoch %1 after %2").arg(c.currentEpoch()).arg(epoch));
		epoch = c.currentEpoch();
	}
	return 0;
}
