#include "core/program_fault.h"

#include "core/error_numbers.h"

namespace km {

namespace {

// Long enough for any exception's own name or a short reason; a message is not a log.
constexpr qsizetype detailLimit = 120;

} // namespace

QString faultDetail(const std::exception_ptr& fault)
{
    QString detail;
    try {
        if (fault)
            std::rethrow_exception(fault);
    } catch (const std::exception& thrown) {
        detail = QString::fromLocal8Bit(thrown.what()).simplified();
    } catch (...) {
        // Something that is no std::exception has no text of its own.
    }
    if (detail.isEmpty())
        return QStringLiteral("an exception of an unknown kind");
    if (detail.size() > detailLimit)
        detail = detail.left(detailLimit - 1) + QChar(0x2026);
    return detail;
}

CopyFailure programFault(const TransferPair& pair, bool committing, const QString& detail)
{
    CopyFailure failure
        = wholeRunFailure(CopyFailureKind::ProgramFault, toInt(ErrorNumber::InternalError),
            pair[0].sourceFolder, pair[0].destinationFolder, committing);
    failure.reason = detail;
    return failure;
}

RepairNote programFaultNote(const QString& folder, const QString& detail)
{
    RepairNote note;
    note.folder = folder;
    note.action = RepairAction::ProgramFault;
    note.reason = detail;
    return note;
}

} // namespace km
