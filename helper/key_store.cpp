#include "key_store.h"

#include <QProcessEnvironment>

#include <qt6keychain/keychain.h>

const char *const KeyStore::kService = "Vantorra Broadcast";

KeyStore::KeyStore(const QString &account, bool memoryOnly, QObject *parent) : QObject(parent), account(account)
{
	useKeychain = !memoryOnly && !account.isEmpty();
#if defined(Q_OS_LINUX)
	// Without a session bus the credential store's client would try to launch one of its own,
	// which leaves daemons behind; there is no store to be had then.
	if (QProcessEnvironment::systemEnvironment().value(QStringLiteral("DBUS_SESSION_BUS_ADDRESS")).isEmpty())
		useKeychain = false;
#endif
}

void KeyStore::load()
{
	if (!useKeychain) {
		emit loaded(memory, QString());
		return;
	}
	auto *job = new QKeychain::ReadPasswordJob(QLatin1String(kService), this);
	job->setAutoDelete(true);
	// Never the insecure fallback: it writes the secret to a settings file in clear.
	job->setInsecureFallback(false);
	job->setKey(account);
	connect(job, &QKeychain::Job::finished, this, [this, job] {
		if (job->error() == QKeychain::NoError)
			emit loaded(job->binaryData(), QString());
		else if (job->error() == QKeychain::EntryNotFound)
			emit loaded(QByteArray(), QString());
		else
			emit loaded(QByteArray(), job->errorString());
	});
	job->start();
}

void KeyStore::save(const QByteArray &key)
{
	if (!useKeychain) {
		memory = key;
		emit saved(true, QString());
		return;
	}
	auto *job = new QKeychain::WritePasswordJob(QLatin1String(kService), this);
	job->setAutoDelete(true);
	job->setInsecureFallback(false);
	job->setKey(account);
	job->setBinaryData(key);
	connect(job, &QKeychain::Job::finished, this,
		[this, job] { emit saved(job->error() == QKeychain::NoError, job->errorString()); });
	job->start();
}

void KeyStore::forget()
{
	memory.fill('\0');
	memory.clear();
	if (!useKeychain)
		return;
	auto *job = new QKeychain::DeletePasswordJob(QLatin1String(kService), this);
	job->setAutoDelete(true);
	job->setInsecureFallback(false);
	job->setKey(account);
	job->start();
}
