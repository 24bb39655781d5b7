/*
 * Shows the download list as a three-column table of caption, status and progress text, with a
 * context menu that acts on the selected row. A private table model forwards the list's about-to
 * and done signals as row inserts, row removals and data changes, so the view holds no copy of the
 * data. Each menu command reads the one selected row through ItemIndex and does nothing when no
 * row is selected or the list is gone. The Status and Progress column widths are derived from the
 * font and the style, and are recomputed when either changes.
 */
#include "download/downloadlistview.h"

#include "core/translate.h"
#include "download/addurlform.h"
#include "download/downloadlist.h"
#include "download/qualityform.h"
#include "download/queue.h"
#include "download/requestheadersform.h"
#include "platform/desktop.h"

#include <QAbstractTableModel>
#include <QAction>
#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QPointer>
#include <QStyle>

#include <algorithm>

namespace {

// Presents the list to the view. The list announces each change before and after it happens,
// which is exactly what an item model has to pass on to keep selections and views right.
class TDownloadListModel : public QAbstractTableModel {
public:
    // Each list signal maps one to one onto a model call: count 2 at first 5 becomes begin*Rows
    // for rows 5 to 6, and the done signal closes it.
    TDownloadListModel(TDownloadList& list, QObject* parent)
        : QAbstractTableModel(parent), FList(&list) {
        // Should the list go first while the window is torn down, the view sees an empty list
        // instead of reading a dead one.
        connect(&list, &QObject::destroyed, this, [this] {
            // Resetting around clearing the pointer makes attached views drop every row at once;
            // after that, rowCount answers 0.
            beginResetModel();
            FList = nullptr;
            endResetModel();
        });
        connect(&list, &TDownloadList::aboutToAppend, this,
                [this](int first, int count) { beginInsertRows({}, first, first + count - 1); });
        connect(&list, &TDownloadList::appended, this, [this] { endInsertRows(); });
        connect(&list, &TDownloadList::aboutToRemove, this,
                [this](int first, int count) { beginRemoveRows({}, first, first + count - 1); });
        connect(&list, &TDownloadList::removed, this, [this] { endRemoveRows(); });
        connect(&list, &TDownloadList::changed, this, [this](int first, int count) {
            // All three columns of the affected rows are reported, because changed does not say
            // which text moved.
            emit dataChanged(index(first, 0), index(first + count - 1, 2), {Qt::DisplayRole});
        });
    }

    int rowCount(const QModelIndex& parent) const override {
        // As a flat table, only the invisible root has rows, and a vanished list has none.
        return parent.isValid() || !FList ? 0 : FList->Count();
    }
    int columnCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : 3; }

    QVariant data(const QModelIndex& index, int role) const override {
        // Rows past Count() give nothing, so they never reach Caption, which would raise
        // EListError.
        if (!index.isValid() || !FList || index.row() >= FList->Count())
            return {};
        // Cells cut long addresses and causes short: the whole of them is a hover away.
        if (role == Qt::ToolTipRole)
            return TDownloadListView::RowToolTip(*FList, index.row());
        if (role != Qt::DisplayRole)
            return {};
        if (index.column() == 1)
            return FList->Status(index.row());
        if (index.column() == 2)
            return FList->Progress(index.row());
        // An edited caption may hold line breaks; a row shows one line, so they read as blanks.
        QString caption = FList->Caption(index.row());
        // Each CR and each LF becomes its own blank, so a CR LF pair shows as two blanks. The
        // stored caption is left as it is.
        caption.replace(QLatin1Char('\r'), QLatin1Char(' '))
            .replace(QLatin1Char('\n'), QLatin1Char(' '));
        return caption;
    }

    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
            return {};
        switch (section) {
        case 0:
            return Translate(QStringLiteral("M3U8"));
        case 1:
            return Translate(QStringLiteral("Status"));
        default:
            return Translate(QStringLiteral("Progress"));
        }
    }

    Qt::ItemFlags flags(const QModelIndex& index) const override {
        return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
    }

private:
    // QPointer turns null once the list object is destroyed, and every accessor checks for that.
    QPointer<TDownloadList> FList;
};

} // namespace

TDownloadListView::TDownloadListView(QWidget* parent, TDownloadList& list)
    : QTableView(parent), FList(&list) {
    setObjectName(QStringLiteral("ListView1"));
    QFont viewFont(QStringLiteral("Tahoma"));
    viewFont.setPixelSize(13);
    setFont(viewFont);
    // Connected ahead of the model: the selection must be read before the view reacts to the
    // removal, and cleared only after it has (connections run in the order they were made).
    connect(&list, &TDownloadList::aboutToRemove, this, [this](int first, int count) {
        // With the selection on row 4 and rows 3 .. 5 going, the flag is set. With the selection
        // on row 6 it stays clear, and the selection is not cleared.
        const int selected = ItemIndex();
        FSelectedRowRemoved = selected >= first && selected < first + count;
    });
    setModel(new TDownloadListModel(list, this));
    connect(&list, &TDownloadList::removed, this, [this] {
        if (FSelectedRowRemoved)
            selectionModel()->clearSelection();
        FSelectedRowRemoved = false;
    });

    setShowGrid(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setWordWrap(false);
    setSortingEnabled(false);
    setTabKeyNavigation(false);

    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // The row height is set once, here, from the font of this moment; a later font change refits
    // only the columns.
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
    QHeaderView* header = horizontalHeader();
    // A click on a header would select a whole column; the headers are labels only.
    header->setSectionsClickable(false);
    header->setHighlightSections(false);
    header->setStretchLastSection(false);
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    header->setSectionResizeMode(1, QHeaderView::Fixed);
    // The user may widen the Progress column.
    header->setSectionResizeMode(2, QHeaderView::Interactive);
    FitColumns();

    // Every command acts on the row selected when it runs.
    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    Copy1 = PopupMenu1->addAction(Translate(QStringLiteral("Copy")));
    Edit2 = PopupMenu1->addAction(Translate(QStringLiteral("Edit...")));
    PopupMenu1->addSeparator();
    Delete1 = PopupMenu1->addAction(Translate(QStringLiteral("Delete")));
    DeleteAll1 = PopupMenu1->addAction(Translate(QStringLiteral("Delete All")));
    PopupMenu1->addSeparator();
    OpenFile1 = PopupMenu1->addAction(Translate(QStringLiteral("Open File")));
    OpenFolder1 = PopupMenu1->addAction(Translate(QStringLiteral("Open Folder")));
    PopupMenu1->addSeparator();
    RequestHeaders1 = PopupMenu1->addAction(Translate(QStringLiteral("Request Headers...")));
    Quality1 = PopupMenu1->addAction(Translate(QStringLiteral("Quality...")));
    connect(OpenFile1, &QAction::triggered, this, &TDownloadListView::OpenFile1Click);
    connect(OpenFolder1, &QAction::triggered, this, &TDownloadListView::OpenFolder1Click);
    connect(RequestHeaders1, &QAction::triggered, this, [this] { RequestHeaders1Click(); });
    connect(Quality1, &QAction::triggered, this, [this] { Quality1Click(); });
    connect(Copy1, &QAction::triggered, this, &TDownloadListView::Copy1Click);
    connect(Edit2, &QAction::triggered, this, [this] { Edit2Click(); });
    connect(Delete1, &QAction::triggered, this, &TDownloadListView::Delete1Click);
    connect(DeleteAll1, &QAction::triggered, this, &TDownloadListView::DeleteAll1Click);

    setContextMenuPolicy(Qt::CustomContextMenu);
    // A scroll area reports the menu position in its viewport's coordinates.
    connect(this, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { PopupMenu1->popup(viewport()->mapToGlobal(pos)); });
}

int TDownloadListView::ItemIndex() const {
    // selectedRows lists rows with every column selected. Under single row selection that is at
    // most one row; with none selected, the result is -1.
    const QModelIndexList rows = selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

void TDownloadListView::SetItemIndex(int index) {
    if (!FList || index < 0 || index >= FList->Count()) {
        selectionModel()->clearSelection();
        return;
    }
    const QModelIndex cell = model()->index(index, 0);
    // Moves the current cell to column 0 of the row and selects the whole row, dropping any
    // earlier selection.
    selectionModel()->setCurrentIndex(cell, QItemSelectionModel::ClearAndSelect |
                                                QItemSelectionModel::Rows);
}

void TDownloadListView::Copy1Click() {
    const int index = ItemIndex();
    // Copies the caption as stored, line breaks included, unlike the cell, which shows them as
    // blanks.
    if (FList && index >= 0)
        QGuiApplication::clipboard()->setText(FList->Caption(index));
}

TFormAddM3U8* TDownloadListView::Edit2Click() {
    const int index = ItemIndex();
    if (!FList || index < 0)
        return nullptr;
    // Returns what OpenEditDialog gives, which is handed the top-level window, or null when no row
    // is selected.
    return OpenEditDialog(window(), *FList, index);
}

void TDownloadListView::Delete1Click() {
    const int index = ItemIndex();
    // Delete announces the removal, so the handlers set up in the constructor clear the selection
    // when it was on this row.
    if (FList && index >= 0)
        FList->Delete(index);
}

void TDownloadListView::DeleteAll1Click() {
    if (FList)
        FList->Clear();
}

QString TDownloadListView::SelectedOutputFile() const {
    const int index = ItemIndex();
    // Empty when nothing is selected or when the entry has not run yet.
    return FList && index >= 0 ? FList->OutputFile(index) : QString();
}

void TDownloadListView::OpenFile1Click() {
    const QString file = SelectedOutputFile();
    // Acts only on an existing regular file; a path whose file was moved or never written does
    // nothing.
    if (!file.isEmpty() && QFileInfo(file).isFile())
        platform::OpenFile(QFileInfo(file).absoluteFilePath());
}

void TDownloadListView::OpenFolder1Click() {
    const QString file = SelectedOutputFile();
    // Only the folder has to exist, so it can still be shown after the file itself is deleted.
    if (!file.isEmpty() && QFileInfo(file).absoluteDir().exists())
        platform::ShowInFolder(QFileInfo(file).absoluteFilePath());
}

TRequestHeadersForm* TDownloadListView::RequestHeaders1Click() {
    const int index = ItemIndex();
    if (!FList || index < 0)
        return nullptr;
    return OpenRequestHeadersDialog(window(), *FList, index);
}

TQualityForm* TDownloadListView::Quality1Click() {
    const int index = ItemIndex();
    if (!FList || index < 0)
        return nullptr;
    // The user agent comes from FUserAgent when one is set; otherwise an empty string is passed.
    return OpenQualityDialog(window(), *FList, index, FUserAgent ? FUserAgent() : QString());
}

void TDownloadListView::ScrollToRow(int index) {
    if (FList && index >= 0 && index < FList->Count())
        scrollTo(model()->index(index, 0));
}

QString TDownloadListView::RowToolTip(const TDownloadList& list, int index) {
    // Builds the tooltip line by line: the full caption, then the absolute output path in native
    // separators once the entry has run, then the cause when the status equals
    // TDownloadQueue::StatusError and a progress text holds it.
    if (index < 0 || index >= list.Count())
        return {};
    QStringList lines;
    lines << list.Caption(index);
    if (!list.OutputFile(index).isEmpty())
        lines << Translate(QStringLiteral("File: ")) +
                     QDir::toNativeSeparators(QFileInfo(list.OutputFile(index)).absoluteFilePath());
    if (list.Status(index) == TDownloadQueue::StatusError && !list.Progress(index).isEmpty())
        lines << Translate(QStringLiteral("Error: ")) + list.Progress(index);
    return lines.join(QLatin1Char('\n'));
}

int TDownloadListView::CellPadding() const {
    // The cell's text margins, as the item delegate draws them, and the grid line.
    return 2 * (style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1) + 1;
}

int TDownloadListView::StatusColumnWidth() const {
    const int padding = CellPadding();
    int widest = horizontalHeader()->sectionSizeHint(1);
    // Each status the queue sets is measured in its translated form, plus the padding, against the
    // header's own size hint.
    for (const QString& status : {TDownloadQueue::StatusDownloading, TDownloadQueue::StatusComplete,
                                  TDownloadQueue::StatusIncomplete, TDownloadQueue::StatusAborted,
                                  TDownloadQueue::StatusError})
        widest = std::max(widest, fontMetrics().horizontalAdvance(Translate(status)) + padding);
    return std::max(widest, 100);
}

int TDownloadListView::ProgressColumnWidth() const {
    const int padding = CellPadding();
    // The widest each kind of text gets in practice; a cause longer than these is in the
    // tooltip.
    int widest = horizontalHeader()->sectionSizeHint(2);
    // The sample texts use the widest digits in every field. The column stays user-resizable, so
    // this sets only its starting width.
    for (const QString& text : {
             QStringLiteral("100% \u00b7 999.9 MB \u00b7 99.9 MB/s \u00b7 9:59:59 left"),
             QStringLiteral("live \u00b7 9:59:59 \u00b7 999.9 MB"),
             QStringLiteral("999.9 MB in 9:59:59"),
             QStringLiteral("99 segments missing \u00b7 999.9 MB"),
             QStringLiteral("stopped at 100% \u00b7 999.9 MB kept"),
             QStringLiteral("recorded 9:59:59 \u00b7 999.9 MB kept"),
             QStringLiteral("no data for 60 s, stopped"),
         })
        widest = std::max(widest, fontMetrics().horizontalAdvance(text) + padding);
    return widest;
}

void TDownloadListView::FitColumns() {
    horizontalHeader()->resizeSection(1, StatusColumnWidth());
    horizontalHeader()->resizeSection(2, ProgressColumnWidth());
}

void TDownloadListView::changeEvent(QEvent* event) {
    QTableView::changeEvent(event);
    // Both widths come from font metrics and the style's margins, so a change to either leaves
    // them out of date.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        FitColumns();
}

void TDownloadListView::keyPressEvent(QKeyEvent* event) {
    // The list has no keyboard commands of its own; the item view would copy a cell on Ctrl+C.
    if (event == QKeySequence::Copy) {
        // When ignored, the key event goes on to the parent widget instead of triggering the
        // view's own cell copy.
        event->ignore();
        return;
    }
    QTableView::keyPressEvent(event);
}
