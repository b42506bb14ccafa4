// What the fuzz targets share: the process set-up that happens once (an offscreen Qt application
// and real libobs through the tests' runtime), scratch directories on tmpfs where there is one (the
// journal syncs every record, which costs nothing there), and the report of a broken invariant.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace vt::fuzz {

// Once per process, from LLVMFuzzerInitialize: the application object (QApplication, since the
// test frontend is a widget), then libobs when withObs. Aborts when libobs does not start.
void startProcess(int *argc, char ***argv, bool withObs = true);

// A new empty directory for this process under TMPDIR (/dev/shm when it exists, see
// startProcess); removed at exit.
QString scratchDirectory(const QString &name);

// The broken invariant, with what shows it, on stderr; then abort(), which libFuzzer reports as a
// crash and saves the input.
[[noreturn]] void fail(const char *invariant, const QString &detail = QString());

// fail() unless the condition holds.
#define VT_FUZZ_CHECK(condition, detail)                                                                               \
	do {                                                                                                           \
		if (!(condition))                                                                                      \
			::vt::fuzz::fail(#condition, (detail));                                                        \
	} while (false)

// The whole scene collection as the tests read it, without the operator checkpoint that every
// record writes anew; with keepSceneSettings false also without the scenes' settings, where OBS keeps
// a copy of its items and the counter that numbers new ones.
QJsonObject collectionWithoutCheckpoint(bool keepSceneSettings = true);

// Compact JSON text, for reports.
QString text(const QJsonObject &object);

// Replaces every "$NAME$" in bytes with the value, so that seeds can name OBS objects whose UUIDs
// are only made at run time.
QByteArray substitute(QByteArray bytes, const QByteArray &name, const QByteArray &value);

// Until the journal's worker is idle: records are saved on their own thread, and what an input does
// next (the write-ahead step, "resume") depends on that. No time limit; libFuzzer's -timeout catches
// a journal that never settles.
template <typename Journal> void settle(const Journal &journal);

void pauseBriefly();

template <typename Journal> void settle(const Journal &journal)
{
	while (journal.isBusy())
		pauseBriefly();
}

} // namespace vt::fuzz
