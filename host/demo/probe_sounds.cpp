/*
 * Builds each tone in memory as a 44-byte WAV header followed by one second of samples, then
 * writes it in a single call; writeProbeSounds stops at the first file that fails.
 */
#include "probe_sounds.h"

#include <QByteArray>
#include <QFile>

#include <cmath>

namespace vt {

bool writeTone(const QString &path, double frequency)
{
	constexpr int rate = 22050;
	QByteArray samples;
	for (int i = 0; i < rate; ++i) {
		// An amplitude of 3000 out of 32767 keeps the tone quiet; each sample is appended low byte
		// first.
		const auto value = qint16(3000 * std::sin(2 * M_PI * frequency * i / rate));
		samples.append(char(value & 0xff)).append(char((value >> 8) & 0xff));
	}
	// Copies: raw data pointing at the parameter would be gone once the lambda returns.
	auto u32 = [](quint32 v) { return QByteArray(reinterpret_cast<const char *>(&v), 4); };
	auto u16 = [](quint16 v) { return QByteArray(reinterpret_cast<const char *>(&v), 2); };
	// The RIFF size is 36 plus the data size: the 44-byte header minus the 8 bytes of "RIFF" and
	// its length field. The byte rate is rate * 2 and the block align 2 for 16-bit mono.
	QByteArray wav = "RIFF" + u32(36 + quint32(samples.size())) + "WAVEfmt " + u32(16) + u16(1) + u16(1) +
			 u32(rate) + u32(rate * 2) + u16(2) + u16(16) + "data" + u32(quint32(samples.size()));
	wav += samples;
	QFile file(path);
	return file.open(QIODevice::WriteOnly) && file.write(wav) == wav.size();
}

bool writeProbeSounds(const QString &root)
{
	return writeTone(root + "/tone.wav", 440) && writeTone(root + "/room-tone.wav", 110);
}

} // namespace vt
