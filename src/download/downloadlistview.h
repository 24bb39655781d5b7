#pragma once

#include <QPointer>
#include <QTableView>

#include <functional>

class QAction;
class QMenu;
class TDownloadList;
class TFormAddM3U8;
class TQualityForm;
class TRequestHeadersForm;

// The report view of the download list, ListView1 of the main window: columns "M3U8",
// "Status" and "Progress", one selected row at a time, no in-place editing, and the list's popup
// menu. It shows the list and follows its announcements; the list itself holds every rule. Main
// thread only; the main window owns both; should the list go first, the view shows it empty.
class TDownloadListView : public QTableView {
    Q_OBJECT
public:
    TDownloadListView(QWidget* parent, TDownloadList& list);

    // The selected position, -1 when no row is selected.
    int ItemIndex() const;
    // Selects the row at index; -1 (or any position outside the list) clears the selection.
    void SetItemIndex(int index);

    // The popup menu's commands. Each one that needs a row does nothing when none is selected.
    void Copy1Click();
    // Returns the dialog it opened, or nullptr.
    TFormAddM3U8* Edit2Click();
    void Delete1Click();
    void DeleteAll1Click();
    // The selected entry's saved file, with the desktop's default application; nothing when the
    // entry has no file (never run, or its file is gone).
    void OpenFile1Click();
    // The folder of the selected entry's saved file, the file selected where the file manager
    // can; nothing when the entry has no file or its folder is gone.
    void OpenFolder1Click();
    // Each returns the dialog it opened, or nullptr.
    TRequestHeadersForm* RequestHeaders1Click();
    TQualityForm* Quality1Click();

    // Where "Quality..." takes the User-Agent it sends when the entry names none.
    void SetUserAgentSource(std::function<QString()> source) { FUserAgent = std::move(source); }
    // Brings the row at index into view.
    void ScrollToRow(int index);

    // The row's tooltip: the whole address, the saved file's full path, and for an error the
    // whole cause.
    static QString RowToolTip(const TDownloadList& list, int index);
    // The Status column's width for the font in use: its widest text, never below 100 pixels.
    int StatusColumnWidth() const;
    // The Progress column's: its widest running or ending text.
    int ProgressColumnWidth() const;

    QMenu* PopupMenu1 = nullptr;
    QAction* Copy1 = nullptr;
    QAction* Edit2 = nullptr;
    QAction* Delete1 = nullptr;
    QAction* DeleteAll1 = nullptr;
    QAction* OpenFile1 = nullptr;
    QAction* OpenFolder1 = nullptr;
    QAction* RequestHeaders1 = nullptr;
    QAction* Quality1 = nullptr;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // Sizes the Status and Progress columns for the font in use.
    void FitColumns();
    int CellPadding() const;
    // The selected entry's saved file, or empty.
    QString SelectedOutputFile() const;

    QPointer<TDownloadList> FList;
    std::function<QString()> FUserAgent;
    // The item view would select the next row when the selected one goes; a second "Delete"
    // must not take an entry the user never picked.
    bool FSelectedRowRemoved = false;
};
