/* The operator control socket: one JSON request line per connection, one compact JSON reply line,
 * then the connection is closed. The server only frames lines; OperatorActions answers them. */
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QObject>

#include <functional>

class QLocalServer;
class QLocalSocket;

namespace studio {

struct ControlReply {
	enum class Then { Nothing, Quit, Crash };
	QJsonObject body;
	Then then = Then::Nothing;
	/* When set, the reply is held back (the event loop keeps running) until this holds, for at
	 * most readyTimeoutMs; then it is {"ok":false,"error":"timed out"}. */
	std::function<bool()> readyWhen;
	int readyTimeoutMs = 10000;
	/* When set, the reply is what this returns once readyWhen holds: for answers that are only
	 * known when the wait is over. */
	std::function<QJsonObject()> bodyWhenReady;
};

class ControlServer : public QObject {
public:
	/* Longest request line accepted, without its line break. */
	static constexpr qint64 MaxRequestBytes = 1024 * 1024;

	using Handler = std::function<ControlReply(const QByteArray &line)>;

	ControlServer(Handler handler, QObject *parent = nullptr);
	/* Replies still on their way (the plug-in may quit the application while a request is being
	 * answered) are written out before the connections close. */
	~ControlServer() override;

	bool listen(const QString &name, QString *error);

private:
	void acceptConnections();
	void readRequest(QLocalSocket *socket);
	void answer(QLocalSocket *socket, const ControlReply &reply);
	void answerWhenReady(QLocalSocket *socket, const ControlReply &reply);

	Handler handler;
	QLocalServer *server;
};

} // namespace studio
