#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>

// The embedded demo game: a short scripted night and day. Each step is proposed only when the
// plug-in has authority to spare (not on HOLD), and the next one only after the plug-in
// acknowledged the previous one or gave up on it (the proposal expired).
class DemoGame : public QObject {
	Q_OBJECT

public:
	// Sends a proposal with the given keys on top of a fresh id, the current epoch, "due" and
	// "expires"; returns the id sent.
	using Proposer = std::function<QString(const QJsonObject &keys)>;

	DemoGame(const QString &root, int paceMs, Proposer proposer, QObject *parent = nullptr);

	// free: an authority message has been received and it did not say HOLD.
	void start(bool free);
	void authorityChanged(bool free, bool epochChanged);
	void acknowledged(const QString &id);
	void stop();
	bool isRunning() const { return running; }

	// How long a step waits for its ack before the game moves on: past "expires" the plug-in
	// will not execute it any more.
	static constexpr int kAckTimeoutMs = 12000;
	static constexpr int kExpiresAfterMs = 10000;

private:
	void proposeCurrentStep();
	void advance();
	QJsonObject stepKeys(int index, QString *error);

	QString root;
	Proposer proposer;
	QList<QJsonObject> script;
	int step = 0;
	bool running = false;
	bool free = false;
	// Every id under which the current step went out: a late ack for an earlier copy (sent
	// before a HOLD) still completes the step.
	QStringList stepIds;
	QTimer ackTimer;
	QTimer paceTimer;
};
