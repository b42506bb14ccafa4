#include "base/regular_file.h"

#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vt {

#ifdef Q_OS_UNIX

bool openRegularFile(QFile &file, QIODevice::OpenMode mode)
{
	int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
	if (mode & QIODevice::WriteOnly) {
		flags |= ((mode & QIODevice::ReadOnly) ? O_RDWR : O_WRONLY) | O_CREAT;
		if (mode & QIODevice::Append)
			flags |= O_APPEND;
		// As QFile does: writing alone starts the file over.
		else if ((mode & QIODevice::Truncate) || !(mode & QIODevice::ReadOnly))
			flags |= O_TRUNC;
	} else {
		flags |= O_RDONLY;
	}
	// O_NONBLOCK makes the open itself return at once: a FIFO without a reader refuses a writer
	// (ENXIO), and one opened for reading is turned away by the type check below.
	const int fd = ::open(QFile::encodeName(file.fileName()).constData(), flags, 0666);
	if (fd < 0)
		return false;
	struct stat info {};
	if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
		::close(fd);
		return false;
	}
	// A regular file never blocks; reads and writes go on as with any open.
	::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
	if (!file.open(fd, mode, QFileDevice::AutoCloseHandle)) {
		::close(fd);
		return false;
	}
	return true;
}

#else

// Windows keeps pipes and devices out of directories; what can stand there is a folder.
bool openRegularFile(QFile &file, QIODevice::OpenMode mode)
{
	const QFileInfo info(file.fileName());
	if (info.exists() && !info.isFile())
		return false;
	return file.open(mode);
}

#endif

} // namespace vt
