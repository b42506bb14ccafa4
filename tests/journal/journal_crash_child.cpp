// Saves crash records in an endless loop, either straight through durableReplaceFile ("direct") or
// through an OwnershipJournal ("journal"), and prints the sequence number of every record once it is
// durable. The crash-consistency test kills it with SIGKILL at random moments.
//
// Usage: journal_crash_child <target file> direct|journal <first sequence number>
// Exit codes: 2 bad arguments, 3 a save failed. It never ends on its own otherwise.

#include "crash_records.h"
#include "journal/durable_file.h"
#include "journal/ownership_journal.h"

#include <QString>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

// Unbuffered, so that a number on the parent's side always means the save had returned.
void reportDurable(long long sequence)
{
	const std::string line = std::to_string(sequence) + "\n";
	size_t done = 0;
	while (done < line.size()) {
		const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
		if (n <= 0)
			std::_Exit(4);
		done += size_t(n);
	}
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 4 || (std::strcmp(argv[2], "direct") != 0 && std::strcmp(argv[2], "journal") != 0))
		return 2;
	const std::string target = argv[1];
	const bool direct = std::strcmp(argv[2], "direct") == 0;
	long long sequence = std::atoll(argv[3]);

	std::unique_ptr<vt::OwnershipJournal> journal;
	if (!direct)
		journal = std::make_unique<vt::OwnershipJournal>(QString::fromLocal8Bit(argv[1]));

	for (;; ++sequence) {
		if (direct) {
			const QByteArray text = vt::test::crashRecordText(sequence);
			if (!vt::durableReplaceFile(target, text.constData(), size_t(text.size())))
				return 3;
		} else {
			journal->write(vt::test::crashRecord(sequence));
			while (journal->isBusy())
				std::this_thread::sleep_for(std::chrono::microseconds(100));
			if (journal->hasFailed())
				return 3;
		}
		reportDurable(sequence);
	}
}
