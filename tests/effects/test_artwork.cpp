// Artwork: the checks every cached file passes before OBS sees it, and showing it over the closed
// curtain.
#include "effects/artwork.h"
#include "effects/effects_internal.h"
#include "effects/night_curtain.h"
#include "effects_fixture.h"
#include "fixtures/bindings.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTest>

#include <atomic>
#include <cstdarg>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

using namespace vt;

namespace {

// A writer of the cache racing the checks: right after the first open of one file, that file is
// replaced with a link to another; every later open of the name is counted.
struct CacheRace {
	// Compared as a whole string with each opened path, so only the exact path the code under test
	// passes triggers the race.
	std::string path;
	std::string replacement;
	// Atomic because open may be called from any thread while the race is set.
	std::atomic<bool> replaced{false};
	std::atomic<int> laterOpens{0};
};

// Set only around one call in fileReplacedDuringTheChecksIsNotFollowed. Everywhere else the
// wrappers below only forward.
CacheRace *race = nullptr;

void openedForRace(const char *path, int fd)
{
	if (!race || !path || race->path != path)
		return;
	if (race->replaced.load()) {
		race->laterOpens++;
		return;
	}
	// Only a successful first open triggers the swap: the caller keeps its descriptor to the
	// original file while the name now points to the replacement. If unlink or symlink fails,
	// replaced stays false and the test fails on that.
	if (fd >= 0 && unlink(path) == 0 && symlink(race->replacement.c_str(), path) == 0)
		race->replaced = true;
}

using Open = int (*)(const char *, int, ...);

// Each wrapper keeps its own: open and open64 are distinct libc functions.
Open libcOpen(const char *name)
{
	// RTLD_NEXT skips this executable's own open and open64 and finds the next definitions in load
	// order, normally libc's.
	return reinterpret_cast<Open>(dlsym(RTLD_NEXT, name));
}

int openFile(Open next, const char *path, int flags, va_list args)
{
	// The mode argument is present only when O_CREAT or O_TMPFILE is set. O_TMPFILE is compared as
	// a whole because it includes the O_DIRECTORY bit, so a plain O_DIRECTORY open reads no
	// vararg.
	const mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? mode_t(va_arg(args, int)) : 0;
	const int fd = next(path, flags, mode);
	// Runs after the real open, so the race sees whether the open succeeded.
	openedForRace(path, fd);
	return fd;
}

} // namespace

// Qt opens files through these; outside a race they only pass the call on to libc.
extern "C" int open(const char *path, int flags, ...)
{
	va_list args;
	va_start(args, flags);
	// Looked up once, at first use, and kept for the life of the process.
	static const Open next = libcOpen("open");
	const int fd = openFile(next, path, flags, args);
	va_end(args);
	return fd;
}

extern "C" int open64(const char *path, int flags, ...)
{
	va_list args;
	va_start(args, flags);
	static const Open next = libcOpen("open64");
	const int fd = openFile(next, path, flags, args);
	va_end(args);
	return fd;
}

namespace {

// Fills a width by height image with one colour and encodes it in the given format. The bytes are
// empty if Qt cannot encode that format.
QByteArray encoded(int width, int height, const char *format, QColor color = QColor("#3a2f6b"))
{
	QImage image(width, height, QImage::Format_RGB32);
	image.fill(color);
	QByteArray bytes;
	QBuffer buffer(&bytes);
	buffer.open(QIODevice::WriteOnly);
	image.save(&buffer, format);
	return bytes;
}

QByteArray jpeg(int width, int height, QColor color = QColor("#3a2f6b"))
{
	return encoded(width, height, "JPG", color);
}

QString digest(const QByteArray &bytes)
{
	// Lower-case hex SHA-256, 64 characters: the form that cached names take by default in put.
	return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// A JPEG decoder stops at the end-of-image marker, so zeros after it keep the picture as it is.
QByteArray paddedJpeg(qint64 size)
{
	QByteArray bytes = jpeg(64, 64);
	// For 8,388,608 the zeros make up the difference from the 64 x 64 JPEG's own size, so the
	// result is exactly that many bytes.
	bytes.append(QByteArray(int(size - bytes.size()), '\0'));
	return bytes;
}

// Counts item_transform signals by thread. Signals on OBS's graphics thread count as deferred, and
// signals on any other thread count as immediate.
struct TransformCounter {
	std::atomic<int> deferred{0};
	std::atomic<int> immediate{0};
	static void count(void *data, calldata_t *)
	{
		auto *self = static_cast<TransformCounter *>(data);
		(test::isGraphicsThread() ? self->deferred : self->immediate)++;
	}
};

} // namespace

// Each test gets a fresh OBS and pilot root from init and loses them in cleanup. Cached artwork
// lives in artwork-cache under the root.
class ArtworkTest : public QObject, protected test::EffectsFixture {
	Q_OBJECT

	QString cache() const { return root() + "/artwork-cache"; }

	// Stores bytes in the cache under name (default: their own digest) and returns the name.
	QString put(const QByteArray &bytes, QString name = QString(), const QString &dir = QString())
	{
		// The name defaults to the digest, so a plain put gives a file that matches its name. The
		// write is skipped silently if the file cannot be opened.
		if (name.isEmpty())
			name = digest(bytes);
		const QString directory = dir.isEmpty() ? cache() : dir;
		QDir().mkpath(directory);
		QFile file(directory + "/" + name + ".jpg");
		if (file.open(QIODevice::WriteOnly))
			file.write(bytes);
		return name;
	}

	// Only the camera scene's items whose source name starts with the artwork prefix, in scene
	// order.
	QStringList artworkItems() const
	{
		QStringList names;
		for (const QString &name : cameraItemNames()) {
			if (name.startsWith(kArtworkNamePrefix))
				names.append(name);
		}
		return names;
	}

	bool closeCurtain() { return effects->applyPrivacy().value("success").toBool(); }

private slots:
	void init() { setUpObs(); }
	void cleanup() { tearDown(); }

	// The rows trace the limits the checks hold to. A picture must be 64 to 1920 wide and at most
	// 1080 high, with at most 8,388,608 bytes. Its name must be a lower-case 64-digit name equal
	// to the content's SHA-256. It must be a regular file reached without links inside the cache,
	// though the pilot root itself may be a link.
	void fileChecks_data()
	{
		QTest::addColumn<QString>("kind");
		QTest::addColumn<bool>("accepted");
		QTest::newRow("jpeg 64 x 64") << "64x64" << true;
		QTest::newRow("jpeg 1920 x 1080") << "1920x1080" << true;
		QTest::newRow("jpeg 1921 x 1080") << "1921x1080" << false;
		QTest::newRow("jpeg 63 x 64") << "63x64" << false;
		QTest::newRow("jpeg 64 x 1081") << "64x1081" << false;
		QTest::newRow("exactly 8,388,608 bytes") << "8388608" << true;
		QTest::newRow("8,388,609 bytes") << "8388609" << false;
		QTest::newRow("0 bytes") << "empty" << false;
		QTest::newRow("png under a .jpg name") << "png" << false;
		QTest::newRow("digest differs from the name") << "wrong-digest" << false;
		QTest::newRow("upper-case hash") << "upper-case" << false;
		QTest::newRow("63 digits") << "63-digits" << false;
		QTest::newRow("65 digits") << "65-digits" << false;
		QTest::newRow("hash and a line break") << "line-break" << false;
		QTest::newRow("symbolic link entry") << "link-entry" << false;
		QTest::newRow("cache reached through a link") << "link-cache" << false;
		QTest::newRow("pilot root reached through a link") << "link-root" << true;
		QTest::newRow("no cache directory") << "no-cache" << false;
		QTest::newRow("a directory under the hash name") << "directory" << false;
	}

	void fileChecks()
	{
		QFETCH(QString, kind);
		QFETCH(bool, accepted);
		QString pilot = root();
		QString hash;
		// A kind such as 1921x1080 splits into 1921 by 1080. No other kind contains an x.
		if (kind.contains('x')) {
			const QStringList size = kind.split('x');
			hash = put(jpeg(size[0].toInt(), size[1].toInt()));
		} else if (kind == "8388608" || kind == "8388609") {
			const QByteArray bytes = paddedJpeg(kind.toLongLong());
			QCOMPARE(qint64(bytes.size()), kind.toLongLong());
			hash = put(bytes);
		} else if (kind == "empty") {
			hash = put(QByteArray());
		} else if (kind == "png") {
			hash = put(encoded(64, 64, "PNG"));
		} else if (kind == "wrong-digest") {
			// Named after a red image's digest, but holding the default colour's bytes.
			hash = put(jpeg(64, 64), digest(jpeg(64, 64, Qt::red)));
		} else if (kind == "upper-case") {
			// The same bytes are stored again under the upper-case name, so only the case differs
			// from a good entry.
			hash = put(jpeg(64, 64)).toUpper();
			put(jpeg(64, 64), hash);
		} else if (kind == "63-digits") {
			hash = put(jpeg(64, 64)).left(63);
			put(jpeg(64, 64), hash);
		} else if (kind == "65-digits") {
			hash = put(jpeg(64, 64)) + "0";
			put(jpeg(64, 64), hash);
		} else if (kind == "line-break") {
			// The file exists only under the bare digest, so accepting this row would mean the
			// line break had been dropped from the name.
			hash = put(jpeg(64, 64)) + "\n";
		} else if (kind == "link-entry") {
			const QString elsewhere = root() + "/elsewhere";
			hash = put(jpeg(64, 64), QString(), elsewhere);
			QDir().mkpath(cache());
			QVERIFY(QFile::link(elsewhere + "/" + hash + ".jpg", cache() + "/" + hash + ".jpg"));
		} else if (kind == "link-cache") {
			const QString elsewhere = root() + "/elsewhere";
			hash = put(jpeg(64, 64), QString(), elsewhere);
			// The whole cache directory is a link to a directory that holds a valid entry.
			QVERIFY(QFile::link(elsewhere, cache()));
		} else if (kind == "link-root") {
			hash = put(jpeg(64, 64));
			QVERIFY(QFile::link(root(), root() + "-link"));
			// Only the pilot path given to the checks goes through the link. The expected path
			// below still uses the real root.
			pilot = root() + "-link";
		} else if (kind == "no-cache") {
			// Nothing is written, so the cache directory does not exist at all.
			hash = digest(jpeg(64, 64));
		} else if (kind == "directory") {
			hash = digest(jpeg(64, 64));
			QVERIFY(QDir().mkpath(cache() + "/" + hash + ".jpg"));
		}

		const QString resolved = resolveArtworkFile(pilot, hash);
		// The sibling link lies outside the temporary directory, so it is removed here, before any
		// comparison can return early.
		if (kind == "link-root")
			QFile::remove(root() + "-link");
		// Accepted files come back as their canonical path inside the cache. Refused ones come
		// back as an empty string.
		if (accepted)
			QCOMPARE(resolved, QFileInfo(cache() + "/" + hash + ".jpg").canonicalFilePath());
		else
			QCOMPARE(resolved, QString());
	}

	// The picture that is decoded is the one whose digest was checked: a file replaced by a link
	// after the first read is not opened again, and the path handed on stays in the cache.
	void fileReplacedDuringTheChecksIsNotFollowed()
	{
		const QByteArray bytes = jpeg(64, 64);
		const QString elsewhere = root() + "/elsewhere";
		const QString hash = put(bytes);
		put(bytes, hash, elsewhere);
		// The canonical cache path, not the link target: the result must still point inside the
		// cache after the swap.
		const QString file = QFileInfo(cache()).canonicalFilePath() + "/" + hash + ".jpg";
		CacheRace replacing;
		// encodeName gives the bytes Qt passes to open, so the wrapper's string comparison matches
		// them.
		replacing.path = QFile::encodeName(cache() + "/" + hash + ".jpg").toStdString();
		replacing.replacement = QFile::encodeName(elsewhere + "/" + hash + ".jpg").toStdString();
		race = &replacing;
		const QString resolved = resolveArtworkFile(root(), hash);
		race = nullptr;

		QVERIFY(replacing.replaced);
		// After the swap, the checks never opened that name again.
		QCOMPARE(replacing.laterOpens.load(), 0);
		QCOMPARE(resolved, file);
	}

	void artworkOverTheClosedCurtain()
	{
		QVERIFY(startProbe());
		const QString hash = put(jpeg(640, 360));
		QVERIFY(closeCurtain());

		const QJsonObject result = effects->applyArtwork(root(), hash);
		QCOMPARE(result.value("success").toBool(), true);
		// OBS is given the plug-in's own copy of the checked bytes, not the helper's file.
		const QString file = QFileInfo(root()).canonicalFilePath() + "/artwork-on-air/" + hash + ".jpg";
		QCOMPARE(result.value("artwork").toObject(),
			 (QJsonObject{{"hash", hash}, {"file", file}, {"visible", true}}));
		QFile shown(file);
		QFile cached(cache() + "/" + hash + ".jpg");
		QVERIFY(shown.open(QIODevice::ReadOnly) && cached.open(QIODevice::ReadOnly));
		QCOMPARE(shown.readAll(), cached.readAll());
		QCOMPARE(cameraItemNames().last(), kArtworkNamePrefix + hash);
		// The order is the artwork item's index, which is the last one, so the artwork sits on top
		// of the camera scene.
		QCOMPARE(artworkState().value("order").toInt(), cameraItemNames().size() - 1);

		SourceRef source = sourceByName(kArtworkNamePrefix + hash);
		QCOMPARE(privateString(source.get(), kOwnerKey), QString(kArtworkOwnerTag));
		QCOMPARE(privateString(source.get(), "vt-artwork-hash"), hash);
		obs_transform_info info{};
		obs_sceneitem_get_info2(cameraItem(kArtworkNamePrefix + hash).get(), &info);
		// The item is scaled to fit inside a 1280 by 720 box, centred in it, so the 640 x 360
		// picture is drawn at twice its size.
		QCOMPARE(info.bounds_type, OBS_BOUNDS_SCALE_INNER);
		QCOMPARE(info.alignment, uint32_t(OBS_ALIGN_LEFT | OBS_ALIGN_TOP));
		QCOMPARE(info.bounds.x, 1280.0f);
		QCOMPARE(info.bounds.y, 720.0f);
		QCOMPARE(info.bounds_alignment, uint32_t(OBS_ALIGN_CENTER));

		// Two frames give any deferred transform echoes time to arrive. None of them may be
		// reported as an operator's change.
		frame();
		frame();
		QCOMPARE(manualEffects().size(), 0);
	}

	void secondArtworkReplacesTheFirst()
	{
		QVERIFY(startProbe());
		const QString first = put(jpeg(640, 360));
		const QString second = put(jpeg(640, 360, Qt::darkGreen));
		QVERIFY(closeCurtain());
		QVERIFY(effects->applyArtwork(root(), first).value("success").toBool());
		QVERIFY(effects->applyArtwork(root(), second).value("success").toBool());
		// Only the second artwork's item is left in the scene; the first one's item is gone.
		QCOMPARE(artworkItems(), QStringList{kArtworkNamePrefix + second});
		QCOMPARE(artworkState().value("hash").toString(), second);
		frame();
		QCOMPARE(manualEffects().size(), 0);

		// the shown artwork is watched, the replaced one no longer
		obs_source_set_enabled(sourceByName(kArtworkNamePrefix + second).get(), false);
		frame();
		// Disabling the shown artwork is reported under the cover-style field.
		QCOMPARE(manualFields(), QStringList{"cover-style"});
	}

	void openingTheCurtainHidesTheArtwork()
	{
		QVERIFY(startProbe());
		const QString hash = put(jpeg(640, 360));
		QVERIFY(closeCurtain());
		QVERIFY(effects->applyArtwork(root(), hash).value("success").toBool());

		// Opening the curtain keeps the artwork item but reports and records it as not visible.
		const QJsonObject night = effects->applyPhase(true, "open", false);
		QVERIFY(night.value("success").toBool());
		QCOMPARE(night.value("artwork").toObject().value("visible").toBool(), false);
		QCOMPARE(artworkState().value("visible").toBool(), false);

		// closing it again puts the cover above the artwork item
		QVERIFY(closeCurtain());
		// The night cover becomes the scene's last item, over the artwork item that stayed.
		QCOMPARE(cameraItemNames().last(), QString(kNightCoverName));
		frame();
		QCOMPARE(manualEffects().size(), 0);
	}

	void refusedArtworkChangesNothing_data()
	{
		QTest::addColumn<QString>("kind");
		QTest::newRow("curtain open") << "open";
		QTest::newRow("file not in the cache") << "missing";
		QTest::newRow("foreign source of that name") << "foreign";
	}

	void refusedArtworkChangesNothing()
	{
		QFETCH(QString, kind);
		QVERIFY(startProbe());
		QString hash = put(jpeg(640, 360));
		if (kind != "open")
			QVERIFY(closeCurtain());
		// A digest of other bytes, so no cached file carries that name.
		if (kind == "missing")
			hash = digest("not cached");
		SourceRef foreign;
		// An image source with the artwork's name that the plug-in did not make. The refused call
		// must leave it in place.
		if (kind == "foreign")
			foreign.reset(
			    obs_source_create("image_source", qPrintable(kArtworkNamePrefix + hash), nullptr, nullptr));
		const QStringList items = cameraItemNames();
		// A snapshot to compare with the failed result, which must repeat this state unchanged.
		const QJsonObject before = effects->readEffects();

		QJsonObject result = effects->applyArtwork(root(), hash);
		QCOMPARE(result.value("success").toBool(), false);
		result.remove("success");
		QCOMPARE(result, before);
		QCOMPARE(cameraItemNames(), items);
		// Only in the foreign case may a source by that name exist. In the other cases the call
		// must create none.
		if (kind != "foreign")
			QVERIFY(!sourceByName(kArtworkNamePrefix + hash));
	}

	void reshowAfterTheOperatorsCropReportsOnlyTheOperator()
	{
		QVERIFY(startProbe());
		const QString hash = put(jpeg(640, 360));
		QVERIFY(closeCurtain());
		QVERIFY(effects->applyArtwork(root(), hash).value("success").toBool());
		frame();
		QCOMPARE(manualEffects().size(), 0);

		// the operator crops the artwork: theirs, reported when the scene renders it
		const obs_sceneitem_crop crop{12, 0, 0, 0};
		obs_sceneitem_set_crop(cameraItem(kArtworkNamePrefix + hash).get(), &crop);
		frame();
		QCOMPARE(manualFields(), QStringList{"cover"});

		// showing it again resets the crop, whose transform update OBS delivers a frame later
		SourceRef scene = cameraScene();
		TransformCounter transforms;
		// Connected only around the reapply, so that only its transform signals are counted.
		signal_handler_connect(obs_source_get_signal_handler(scene.get()), "item_transform",
				       TransformCounter::count, &transforms);
		QVERIFY(effects->applyArtwork(root(), hash).value("success").toBool());
		frame();
		signal_handler_disconnect(obs_source_get_signal_handler(scene.get()), "item_transform",
					  TransformCounter::count, &transforms);
		QCOMPARE(transforms.deferred.load(), 1); // the echo of the plug-in's own crop reset
		obs_sceneitem_crop now{};
		obs_sceneitem_get_crop(cameraItem(kArtworkNamePrefix + hash).get(), &now);
		QCOMPARE(now.left, 0);
		// There is still a single report: the deferred echo of the reset is not counted as the
		// operator's.
		QCOMPARE(manualFields(), QStringList{"cover"});

		// a real move of the artwork is still the operator's
		obs_transform_info info{};
		obs_sceneitem_get_info2(cameraItem(kArtworkNamePrefix + hash).get(), &info);
		info.pos.x = 5;
		obs_sceneitem_set_info2(cameraItem(kArtworkNamePrefix + hash).get(), &info);
		frame();
		QCOMPARE(manualFields(), (QStringList{"cover", "cover"}));
	}

	void attachWatchesTheArtworkOnShow()
	{
		QVERIFY(startProbe());
		const QString hash = put(jpeg(640, 360));
		QVERIFY(closeCurtain());
		QVERIFY(effects->applyArtwork(root(), hash).value("success").toBool());

		// Detaching and attaching again means the shown artwork must be watched again from what
		// attach finds in the scene.
		effects->detachSources();
		QVERIFY(attach());
		SourceRef artwork = sourceByName(kArtworkNamePrefix + hash);
		SourceRef filter(obs_source_create("color_filter_v2", "Operator Look", nullptr, nullptr));
		obs_source_filter_add(artwork.get(), filter.get());
		frame();
		// A filter added to the artwork source is reported under the cover-filter field.
		QCOMPARE(manualFields(), QStringList{"cover-filter"});
	}
};

QTEST_MAIN(ArtworkTest)
#include "test_artwork.moc"
