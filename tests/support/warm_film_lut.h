// A warm film look as a 3D LUT (.cube), for the tests that put an operator's look on the camera
// scene: red lifted, blue pressed down, the blacks raised.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

namespace vt::test {

// Writes the LUT to path; whether it was written whole.
inline bool writeWarmFilmLut(const QString &path)
{
	QByteArray text("LUT_3D_SIZE 2\n");
	for (int b = 0; b < 2; ++b)
		for (int g = 0; g < 2; ++g)
			for (int r = 0; r < 2; ++r)
				text += QByteArray::number(0.06 + 0.94 * r) + ' ' +
					QByteArray::number(0.04 + 0.86 * g + 0.05 * r) + ' ' +
					QByteArray::number(0.02 + 0.7 * b) + '\n';
	QFile file(path);
	return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

} // namespace vt::test
