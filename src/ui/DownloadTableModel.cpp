/*
 * Turns the queue's change signals into Qt model signals and formats live queue items into cell
 * texts, icons, tooltips and ratios. The queue announces a change before making it and confirms it
 * afterwards; the two signals open and close one model change, so they have to arrive in pairs.
 * Between them the view sees nothing new, and after the closing one it calls data() again.
 * Single-field changes take the shorter path through refreshCells(). The progress helpers need no
 * model instance, so the total bar outside the table formats its label here too.
 */
#include "ui/DownloadTableModel.h"

#include "engine/DownloadManager.h"
#include "engine/DownloadTexts.h"

#include <QApplication>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QStyle>

#include <algorithm>

namespace ui {

using engine::DownloadFileInfo;
using engine::DownloadManager;
using engine::DownloadQueue;
using engine::DownloadStatus;
using engine::DownloadTableViewColumns;
using engine::formatByteSize;
using engine::formatTransferSpeed;
using engine::statusLabel;

namespace {

// Column numbers are the enum's values cast to int, so this count has to stay in step with the
// enum and with the switches in cellText() and headerData().
constexpr int columnCountValue = 5;

// Takes a fraction, not a percentage: 0.256 is passed on as 25.6.
QString percentText(double ratio) {
    return engine::oneDecimalText(100.0 * ratio);
}

} // namespace

DownloadTableModel::DownloadTableModel(DownloadManager &manager, QObject *parent)
    : QAbstractTableModel(parent), m_manager(manager) {
    const DownloadQueue *queue = &manager.downloadInfo;
    const auto row = [](qsizetype r) { return static_cast<int>(r); };
    // Qt wants beginInsertRows() before the data grows, and rowCount() reads the queue live, so
    // this has to hang on the signal sent ahead of the change. Both ends count: three items added
    // after four existing ones are rows 4 to 6.
    connect(queue, &DownloadQueue::rowsAboutToBeInserted, this, [this, row](qsizetype first, qsizetype last) {
        beginInsertRows(QModelIndex(), row(first), row(last));
    });
    connect(queue, &DownloadQueue::rowsInserted, this, [this] { endInsertRows(); });
    connect(queue, &DownloadQueue::rowsAboutToBeRemoved, this, [this, row](qsizetype first, qsizetype last) {
        beginRemoveRows(QModelIndex(), row(first), row(last));
    });
    connect(queue, &DownloadQueue::rowsRemoved, this, [this] { endRemoveRows(); });
    // The row count stays the same here, so no begin and end pair is needed; the range spans
    // columns 0 to 4 of the reloaded rows.
    connect(queue, &DownloadQueue::rowsReloaded, this, [this, row](qsizetype first, qsizetype last) {
        Q_EMIT dataChanged(index(row(first), 0), index(row(last), columnCountValue - 1));
    });
    connect(queue, &DownloadQueue::fieldsChanged, this,
            [this, row](qsizetype r, const QList<DownloadTableViewColumns> &columns) {
                refreshCells(row(r), columns);
            });
    connect(queue, &DownloadQueue::aboutToBeReset, this, [this] { beginResetModel(); });
    connect(queue, &DownloadQueue::wasReset, this, [this] { endResetModel(); });
}

// The table is flat: a valid parent is a cell, and cells have no children.
int DownloadTableModel::rowCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_manager.downloadInfo.size());
}

int DownloadTableModel::columnCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : columnCountValue;
}

// The order of the tests matters. An item with neither bytes nor size stops at the first and shows
// 0%; the second also keeps the division away from a zero size. For example, 512 of 2048 bytes
// gives the ratio 0.25.
std::pair<double, QString> DownloadTableModel::itemProgress(const DownloadFileInfo &item) {
    if (item.currentSize == 0)
        return {0.0, QStringLiteral("0%")};
    // Bytes with no known size yet: there is no ratio to show.
    if (item.size <= 0)
        return {0.0, QString()};
    const double ratio = static_cast<double>(item.currentSize) / static_cast<double>(item.size);
    return {ratio, QStringLiteral("  ") + percentText(ratio) + QLatin1Char('%')};
}

// Adds up bytes rather than averaging ratios, so large files weigh more: 300 of 1000 and 200 of
// 3000 bytes make 500 of 4000, a ratio of 0.125. An empty list or a zero total returns before the
// division.
std::pair<double, QString> DownloadTableModel::totalProgress(const QList<DownloadFileInfo> &items) {
    qint64 total = 0;
    qint64 received = 0;
    for (const DownloadFileInfo &item : items) {
        total += item.size;
        received += item.currentSize;
    }
    if (items.isEmpty() || total == 0)
        return {0.0, QStringLiteral("0%")};
    const QString sizes = formatByteSize(received) + QStringLiteral(" / ") + formatByteSize(total);
    if (received == 0)
        return {0.0, sizes + QStringLiteral("  ( 0% ) ")};
    const double ratio = static_cast<double>(received) / static_cast<double>(total);
    return {ratio, sizes + QStringLiteral("  ( ") + percentText(ratio) + QStringLiteral("% ) ")};
}

// A column number outside the enum passes the switch and gives an empty text.
QString DownloadTableModel::cellText(const DownloadFileInfo &item, int column) const {
    switch (static_cast<DownloadTableViewColumns>(column)) {
    case DownloadTableViewColumns::FileName:
        return item.fileName;
    case DownloadTableViewColumns::Size:
        return QStringLiteral("  ") + formatByteSize(item.currentSize) + QStringLiteral(" / ") +
               formatByteSize(item.size);
    case DownloadTableViewColumns::ProgressBar:
        return itemProgress(item).second;
    case DownloadTableViewColumns::Speed:
        return QStringLiteral("  ") + formatTransferSpeed(item.speed);
    case DownloadTableViewColumns::Status:
        return QStringLiteral("  ") + statusLabel(item.status);
    }
    return {};
}

// Icons are cached by lower-case suffix, so a.ZIP and b.zip share an entry, and x.tar.gz is looked
// up as gz. The view asks through the const data(), which is why the cache is mutable.
QIcon DownloadTableModel::fileTypeIcon(const QString &fileName) const {
    const QString suffix = QFileInfo(fileName).suffix().toLower();
    const auto cached = m_iconsBySuffix.constFind(suffix);
    if (cached != m_iconsBySuffix.cend())
        return *cached;

    // The provider finds type icons of the platform theme; where it has none (a file that is not there
    // yet, a type without an icon of its own) the type's generic icon is taken from the icon theme.
    const QString sample = suffix.isEmpty() ? QStringLiteral("file") : QStringLiteral("file.") + suffix;
    QIcon icon = m_iconProvider.icon(QFileInfo(sample));
    if (icon.isNull()) {
        // MatchExtension decides by the name alone; the sample is a made-up name with no content
        // to inspect.
        const QMimeType type = QMimeDatabase().mimeTypeForFile(sample, QMimeDatabase::MatchExtension);
        icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName()));
    }
    if (icon.isNull())
        icon = QApplication::style()->standardIcon(QStyle::SP_FileIcon);
    // The fallback icon is stored as well, so a suffix without an icon of its own goes through the
    // search once.
    m_iconsBySuffix.insert(suffix, icon);
    return icon;
}

namespace {

// The status alone is not enough: without a reason the tooltip would end in a bare label.
bool isFailed(const DownloadFileInfo &item) {
    return (item.status == DownloadStatus::ITEM_STATE_ERROR ||
            item.status == DownloadStatus::ITEM_STATE_DEFER) &&
           !item.failureReason.isEmpty();
}

QString failureText(const DownloadFileInfo &item) {
    return QStringLiteral("실패 이유: ") + item.failureReason;
}

} // namespace

QVariant DownloadTableModel::data(const QModelIndex &index, int role) const {
    // The row is checked against the live queue because it is used directly as an index below.
    if (!index.isValid() || index.row() >= m_manager.downloadInfo.size() ||
        index.column() >= columnCountValue)
        return {};
    const DownloadFileInfo &item = m_manager.downloadInfo[index.row()];
    const auto column = static_cast<DownloadTableViewColumns>(index.column());
    switch (role) {
    case Qt::DisplayRole:
        return cellText(item, index.column());
    case Qt::DecorationRole:
        if (column == DownloadTableViewColumns::FileName)
            return fileTypeIcon(item.fileName);
        return {};
    // Not tied to a column: the save path shows over the whole row, with the reason on a second
    // line for a failed item.
    case Qt::ToolTipRole:
        if (isFailed(item))
            return item.localSavePath + QLatin1Char('\n') + failureText(item);
        return item.localSavePath;
    case Qt::AccessibleDescriptionRole:
        if (isFailed(item))
            return failureText(item);
        return {};
    case ProgressRatioRole:
        if (column == DownloadTableViewColumns::ProgressBar)
            return itemProgress(item).first;
        return {};
    default:
        return {};
    }
}

// Row headers and other roles, such as alignment, keep Qt's defaults.
QVariant DownloadTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (static_cast<DownloadTableViewColumns>(section)) {
    case DownloadTableViewColumns::FileName:
        return QStringLiteral("파일명");
    case DownloadTableViewColumns::Size:
        return QStringLiteral("크기");
    case DownloadTableViewColumns::ProgressBar:
        return QStringLiteral("진행률");
    case DownloadTableViewColumns::Speed:
        return QStringLiteral("속도");
    case DownloadTableViewColumns::Status:
        return QStringLiteral("상태");
    }
    return {};
}

// Sends one signal per distinct column, so untouched neighbours are not reloaded: Size, Speed,
// Size gives two signals. The range test has to come before done[c], which it keeps within the
// array.
void DownloadTableModel::refreshCells(int row, const QList<DownloadTableViewColumns> &columns) {
    bool done[columnCountValue] = {};
    for (const DownloadTableViewColumns column : columns) {
        const int c = static_cast<int>(column);
        if (c < 0 || c >= columnCountValue || done[c])
            continue;
        done[c] = true;
        const QModelIndex cell = index(row, c);
        Q_EMIT dataChanged(cell, cell);
    }
}

} // namespace ui
