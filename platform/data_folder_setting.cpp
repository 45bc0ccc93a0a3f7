#include "platform/data_folder_setting.h"

#include "core/path_text.h"

#include <QDir>
#include <QFile>

namespace km {

QString userDataFolderFile()
{
    QString base = QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME"));
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/kestrune-morvane/data-folder");
}

std::optional<QString> dataFolderIn(const QString& settingFile)
{
    QFile file(settingFile);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    for (const QByteArray& raw : file.readAll().split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        if (!line.startsWith('/'))
            return std::nullopt;
        return pathText(line);
    }
    return std::nullopt;
}

std::optional<QString> configuredDataFolder(const QString& userFile, const QString& systemFile)
{
    if (std::optional<QString> folder = dataFolderIn(userFile))
        return folder;
    return dataFolderIn(systemFile);
}

} // namespace km
