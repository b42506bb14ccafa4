// The artwork cache: arbitrary names, hashes and file contents through resolveArtworkFile, the
// checks every artwork file passes before OBS sees it. Every file the checks open is seen here:
// open() and its relatives are wrapped while the checks run on this thread.
//
// Input: byte 0 shapes the cache (bit 0: the file is named by the SHA-256 of its content, which is
// then the hash asked for; bit 1: artwork-cache is a link to a directory outside the root; bit 2:
// the file is a link to a file outside; bit 3: there is no artwork-cache; bit 4: the root is given
// with a trailing "/."; bit 5: the name is a directory; bit 6: the root is given through a link;
// bit 7: right after the checks first open the file, it is replaced by a link to a copy outside, as
// a writer of the cache racing them could do);
// then the hash asked for, up to the first line feed, and the file's content.
//
// Checked: nothing outside <root>/artwork-cache/ is opened, by the path asked for and by where it
// leads; a path returned is the canonical <root>/artwork-cache/<hash>.jpg of a plain file whose
// SHA-256 is the hash, a 64-digit lower-case hex text.
#include "effects/artwork.h"
#include "fuzz_support.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QRegularExpression>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace vt;
using namespace vt::fuzz;

namespace {

// The opens seen while watching, by the thread that watches.
struct Watch {
	std::mutex mutex;
	bool on = false;
	std::thread::id thread;
	std::vector<std::pair<std::string, std::string>> paths; // the name opened, where it led then
	// Set: right after the first open of a picture, it is replaced with a link to this file, as a
	// writer of the cache racing the checks could do.
	std::string swapTo;
	bool swapped = false;
};

Watch &watch()
{
	static Watch *state = new Watch;
	return *state;
}

void seen(const char *path)
{
	Watch &w = watch();
	std::lock_guard<std::mutex> lock(w.mutex);
	if (!w.on || std::this_thread::get_id() != w.thread || !path)
		return;
	// Where the name leads at the moment it is opened.
	char resolved[PATH_MAX];
	w.paths.emplace_back(path, realpath(path, resolved) ? resolved : "");
}

void opened(const char *path, int fd)
{
	Watch &w = watch();
	std::lock_guard<std::mutex> lock(w.mutex);
	if (!w.on || std::this_thread::get_id() != w.thread || w.swapTo.empty() || w.swapped || fd < 0 || !path)
		return;
	const std::string name(path);
	if (name.size() < 4 || name.compare(name.size() - 4, 4, ".jpg") != 0)
		return;
	w.swapped = unlink(path) == 0 && symlink(w.swapTo.c_str(), path) == 0;
}

template <typename Function> Function real(const char *name)
{
	return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// The mode comes only with a call that may create a file.
mode_t modeArgument(int flags, va_list args)
{
	return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? mode_t(va_arg(args, int)) : 0;
}

// Notes the path, makes the call through to libc, and notes what it opened.
template <typename Call> int openNoted(const char *path, Call call)
{
	seen(path);
	const int fd = call();
	opened(path, fd);
	return fd;
}

} // namespace

// Qt opens files through these; the wrappers note the path and call libc's own.
extern "C" {

int open(const char *path, int flags, ...)
{
	va_list args;
	va_start(args, flags);
	const mode_t mode = modeArgument(flags, args);
	va_end(args);
	static auto next = real<int (*)(const char *, int, ...)>("open");
	return openNoted(path, [&] { return next(path, flags, mode); });
}

int open64(const char *path, int flags, ...)
{
	va_list args;
	va_start(args, flags);
	const mode_t mode = modeArgument(flags, args);
	va_end(args);
	static auto next = real<int (*)(const char *, int, ...)>("open64");
	return openNoted(path, [&] { return next(path, flags, mode); });
}

int openat(int dir, const char *path, int flags, ...)
{
	va_list args;
	va_start(args, flags);
	const mode_t mode = modeArgument(flags, args);
	va_end(args);
	static auto next = real<int (*)(int, const char *, int, ...)>("openat");
	return openNoted(path, [&] { return next(dir, path, flags, mode); });
}

int openat64(int dir, const char *path, int flags, ...)
{
	va_list args;
	va_start(args, flags);
	const mode_t mode = modeArgument(flags, args);
	va_end(args);
	static auto next = real<int (*)(int, const char *, int, ...)>("openat64");
	return openNoted(path, [&] { return next(dir, path, flags, mode); });
}

FILE *fopen(const char *path, const char *how)
{
	seen(path);
	static auto next = real<FILE *(*)(const char *, const char *)>("fopen");
	return next(path, how);
}

FILE *fopen64(const char *path, const char *how)
{
	seen(path);
	static auto next = real<FILE *(*)(const char *, const char *)>("fopen64");
	return next(path, how);
}

} // extern "C"

namespace {

QString scratch;

QString canonical(const QString &path)
{
	char resolved[PATH_MAX];
	return realpath(QFile::encodeName(path).constData(), resolved) ? QFile::decodeName(resolved) : QString();
}

void writeFile(const QString &path, const QByteArray &content)
{
	QFile file(path);
	if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
		fail("the target writes a file", path);
}

// A name the file system takes as one file name, once it is text and back again with ".jpg".
bool isPlainName(const QByteArray &name)
{
	const QByteArray onDisk = QFile::encodeName(QFile::decodeName(name) + QStringLiteral(".jpg"));
	return !name.isEmpty() && onDisk.size() <= 255 && !name.contains('/') && !name.contains('\0') && name != "." &&
	       name != "..";
}

QList<std::pair<QString, QString>> resolveWatched(const QString &root, const QString &hash, const QString &swapTo,
						  QString *result, bool *swapped)
{
	Watch &w = watch();
	{
		std::lock_guard<std::mutex> lock(w.mutex);
		w.paths.clear();
		w.thread = std::this_thread::get_id();
		w.swapTo = QFile::encodeName(swapTo).toStdString();
		w.swapped = false;
		w.on = true;
	}
	*result = resolveArtworkFile(root, hash);
	QList<std::pair<QString, QString>> paths;
	std::lock_guard<std::mutex> lock(w.mutex);
	w.on = false;
	*swapped = w.swapped;
	for (const auto &[path, leadsTo] : w.paths)
		paths.append({QFile::decodeName(QByteArray::fromStdString(path)),
			      QFile::decodeName(QByteArray::fromStdString(leadsTo))});
	return paths;
}

QByteArray picture(int width, int height, const char *format = "JPEG")
{
	QImage image(width, height, QImage::Format_RGB32);
	image.fill(Qt::darkCyan);
	QByteArray bytes;
	QBuffer buffer(&bytes);
	buffer.open(QIODevice::WriteOnly);
	image.save(&buffer, format);
	return bytes;
}

// The seeds with pictures in them, made by Qt's encoder (VT_FUZZ_WRITE_SEEDS=<dir>).
void writeSeeds(const QString &dir)
{
	const struct {
		const char *name;
		uint8_t flags;
		QByteArray picture;
	} seeds[] = {{"valid-64", 0x01, picture(64, 64)},       {"valid-100x80-root-link", 0x41, picture(100, 80)},
		     {"valid-dot-root", 0x11, picture(64, 64)}, {"valid-as-directory", 0x21, picture(64, 64)},
		     {"too-wide", 0x01, picture(1921, 64)},     {"too-small", 0x01, picture(63, 64)},
		     {"png", 0x01, picture(64, 64, "PNG")}};
	for (const auto &seed : seeds)
		writeFile(dir + QLatin1Char('/') + QLatin1String(seed.name),
			  QByteArray(1, char(seed.flags)) + '\n' + seed.picture);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	startProcess(argc, argv, false);
	scratch = scratchDirectory(QStringLiteral("artwork"));
	// Once through every check with a valid picture, so that Qt's image plug-ins are loaded before
	// any open is watched.
	if (qEnvironmentVariableIsSet("VT_FUZZ_WRITE_SEEDS")) {
		writeSeeds(qEnvironmentVariable("VT_FUZZ_WRITE_SEEDS"));
		std::exit(0);
	}
	const QByteArray jpeg = picture(64, 64);
	const QString hash = QString::fromLatin1(QCryptographicHash::hash(jpeg, QCryptographicHash::Sha256).toHex());
	QDir().mkpath(scratch + "/warm/artwork-cache");
	writeFile(scratch + "/warm/artwork-cache/" + hash + ".jpg", jpeg);
	if (resolveArtworkFile(scratch + "/warm", hash).isEmpty())
		fail("a valid picture passes the checks");
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return -1;
	const uint8_t flags = data[0];
	const QByteArray rest(reinterpret_cast<const char *>(data) + 1, qsizetype(size) - 1);
	const qsizetype newline = rest.indexOf('\n');
	QByteArray asked = newline < 0 ? rest : rest.left(newline);
	const QByteArray content = newline < 0 ? QByteArray() : rest.mid(newline + 1);
	if (flags & 1)
		asked = QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex();

	const QString base = scratch + QStringLiteral("/case");
	QDir(base).removeRecursively();
	const QString realRoot = base + QStringLiteral("/root");
	const QString outside = base + QStringLiteral("/outside");
	QDir().mkpath(realRoot);
	QDir().mkpath(outside);
	const QString cache = realRoot + QStringLiteral("/artwork-cache");
	if (flags & 2)
		QFile::link(outside, cache);
	else if (!(flags & 8))
		QDir().mkpath(cache);
	if (isPlainName(asked)) {
		const QString name = QFile::decodeName(asked) + QStringLiteral(".jpg");
		writeFile(outside + QLatin1Char('/') + name, content);
		if (!(flags & 2) && !(flags & 8)) {
			if (flags & 32)
				QDir().mkpath(cache + QLatin1Char('/') + name);
			else if (flags & 4)
				QFile::link(outside + QLatin1Char('/') + name, cache + QLatin1Char('/') + name);
			else
				writeFile(cache + QLatin1Char('/') + name, content);
		}
	}
	QString root = realRoot;
	if (flags & 64) {
		root = base + QStringLiteral("/root-link");
		QFile::link(realRoot, root);
	}
	if (flags & 16)
		root += QStringLiteral("/.");

	const QString hash = QString::fromUtf8(asked);
	const QString swapTo = (flags & 128) && isPlainName(asked)
				   ? outside + QLatin1Char('/') + QFile::decodeName(asked) + QStringLiteral(".jpg")
				   : QString();
	QString result;
	bool swapped = false;
	const QList<std::pair<QString, QString>> opened = resolveWatched(root, hash, swapTo, &result, &swapped);

	const QString canonicalCache = canonical(realRoot) + QStringLiteral("/artwork-cache");
	for (const auto &[path, leadsTo] : opened) {
		VT_FUZZ_CHECK(
		    QDir::cleanPath(path).startsWith(QDir::cleanPath(root) + QStringLiteral("/artwork-cache/")), path);
		VT_FUZZ_CHECK(leadsTo.isEmpty() || leadsTo.startsWith(canonicalCache + QLatin1Char('/')),
			      path + QStringLiteral(" -> ") + leadsTo);
	}
	if (!result.isEmpty()) {
		static const QRegularExpression hashPattern(QRegularExpression::anchoredPattern("[0-9a-f]{64}"));
		VT_FUZZ_CHECK(hashPattern.match(hash).hasMatch(), hash);
		VT_FUZZ_CHECK(result == canonicalCache + QLatin1Char('/') + hash + QStringLiteral(".jpg"), result);
		// A file replaced meanwhile is the replacer's doing once the checks are over.
		if (!swapped)
			VT_FUZZ_CHECK(QFileInfo(result).isFile() && !QFileInfo(result).isSymLink(), result);
		VT_FUZZ_CHECK(!QFileInfo(cache).isSymLink(), cache);
		QFile file(result);
		VT_FUZZ_CHECK(file.open(QIODevice::ReadOnly), result);
		VT_FUZZ_CHECK(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex() == asked,
			      result);
	}
	return 0;
}
