#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

// Where the helper keeps the device key the game service gave it: the system's credential store
// (QtKeychain) under the pilot's "keychainAccount", never a file and never a log line. Where there
// is no credential store to be had (no D-Bus session on Linux), or in tests that ask for it with
// VT_HELPER_KEYCHAIN=memory, the key lives in this process's memory only, and a new helper pairs
// again.
class KeyStore : public QObject {
	Q_OBJECT

public:
	KeyStore(const QString &account, bool memoryOnly, QObject *parent = nullptr);

	// Each finishes with the matching signal, possibly before the call returns.
	void load();
	void save(const QByteArray &key);
	void forget();

	bool persistent() const { return useKeychain; }

	static const char *const kService;

signals:
	// An empty key: none stored (or it could not be read; error says why).
	void loaded(const QByteArray &key, const QString &error);
	void saved(bool ok, const QString &error);

private:
	QString account;
	bool useKeychain = false;
	QByteArray memory;
};
