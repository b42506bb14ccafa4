// What the operator's dock says: the helper's words while they are true, what is the case when they
// are not, and while held, why, in the operator's words and with what to do. The codes stay in the
// event log and the status snapshot.
#include "controller/controller.h"
#include "controller/helper_launch.h"

#include <QHash>

namespace vt {

namespace {

// Each a few words, so that the line stays one line in a dock of the usual width. Said of what
// happened, so that it stays true once the helper's own words have moved on ("Игра подключена").
QString reasonWords(const QString &code)
{
	static const QHash<QString, QString> words{
	    {"helper-exit", QStringLiteral("помощник завершился")},
	    {"heartbeat-timeout", QStringLiteral("помощник перестал отвечать")},
	    {"spawn-failed", QStringLiteral("помощник не запустился")},
	    {"oversize-ipc", QStringLiteral("помощник прислал слишком много данных")},
	    {"backend-authorization-unavailable", QStringLiteral("связь с игрой прервалась")},
	    {"source-prepare-failed", QStringLiteral("источники пилота не подготовлены")},
	    {"ownership-journal-failed", QStringLiteral("журнал не записывается, перезапустите OBS")},
	    {"effect-readback-failed", QStringLiteral("OBS не подтвердил изменение")},
	    {"music-baseline-invalid", QStringLiteral("громкость музыки вне допустимого")},
	    {"privacy-not-on-air", QStringLiteral("шторка не в эфире, проверьте программу")},
	    {"privacy-render-delay", QStringLiteral("задержка рендера у сцены мешает шторке")},
	    {"privacy-cover-invalid", QStringLiteral("источник шторки изменён")},
	    {"night-not-silenced", QStringLiteral("звук ночи не выключается, проверьте источники")},
	    {"scene-collection-changed", QStringLiteral("переключалась коллекция сцен")},
	    {"collection-changed", QStringLiteral("открыта другая коллекция сцен, вернитесь в коллекцию пилота")},
	    {"binding-changed", QStringLiteral("привязка изменилась, перезапустите OBS")},
	    {"music-missing", QStringLiteral("нет музыкального источника, перезапустите OBS")},
	    {"corrupt-journal", QStringLiteral("журнал повреждён")},
	    {"invalid-operator-checkpoint", QStringLiteral("запись журнала недействительна")},
	    {"epoch-exhausted", QStringLiteral("исчерпан счётчик полномочий, перезапустите OBS")},
	    {"helper-offline", QStringLiteral("помощник не на связи")},
	    {"heartbeat-fault", QStringLiteral("помощник не отвечает, он будет перезапущен")},
	    {"journal-busy", QStringLiteral("идёт запись журнала")},
	    {"not-armed", QStringLiteral("источники пилота ещё не подготовлены")},
	    {"operator-HOLD", QStringLiteral("включён вручную")},
	    {"operator-HOLD-panel", QStringLiteral("включён вручную")},
	    {"operator-retry", QStringLiteral("перезапуск помощника")},
	    {"operator-bindings-prepared", QStringLiteral("сохранена новая привязка")},
	};
	if (const auto it = words.constFind(code); it != words.constEnd())
		return *it;
	if (code.startsWith(QLatin1String("operator-")))
		return QStringLiteral("OBS изменён вручную");
	// A reason added later and not worded yet: said as it is rather than not at all.
	return QStringLiteral("причина %1").arg(code);
}

QString capitalized(QString text)
{
	if (!text.isEmpty())
		text[0] = text[0].toUpper();
	return text;
}

// Refusals that only say the helper or the journal is not ready yet: the reason of the HOLD says
// more than they do.
bool passing(const QString &refusal)
{
	return refusal == QLatin1String("helper-offline") || refusal == QLatin1String("heartbeat-fault") ||
	       refusal == QLatin1String("journal-busy") || refusal == QLatin1String("not-armed");
}

} // namespace

bool Controller::helperStopped() const
{
	return !closing && !helper.exists() && restartAtMs == 0 && launchAttempts >= kLaunchBudget;
}

QString Controller::statusLine() const
{
	// "Подключение…" would say it is on its way: nothing relaunches it but the operator.
	if (helperStopped())
		return QStringLiteral("Автоперезапуски помощника прекращены: нажмите «Перезапустить помощника»");
	// In AUTO a wanted curtain is on the program, or the HOLD that says otherwise follows at once.
	if (!authority.isHeld())
		return effects.coverWanted() ? statusText + QStringLiteral(" · шторка закрыта") : statusText;
	const QString refusal = resumeRefusal();
	const QString why = refusal.isEmpty() || passing(refusal) ? holdReason : refusal;
	// The HOLD every start begins in needs no reason: AUTO says what to do.
	if (why.isEmpty())
		return statusText;
	return statusText + QStringLiteral(" — HOLD: ") + reasonWords(why);
}

QString Controller::resumeRefusalText() const
{
	if (helperStopped())
		return QStringLiteral("Помощник остановлен: нажмите «Перезапустить помощника»");
	const QString refusal = resumeRefusal();
	return refusal.isEmpty() ? QString() : capitalized(reasonWords(refusal));
}

} // namespace vt
