#pragma once

#include "download/qualitychoices.h"

#include <QDialog>
#include <QList>
#include <QPointer>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

class QButtonGroup;
class QDialogButtonBox;
class QGroupBox;
class QLabel;
class QRadioButton;
class TDownloadList;

// "Quality": reads the entry's playlist (with the entry's headers) and offers "Best" and each
// variant of a master playlist; OK keeps the choice as the entry's variant.
//
// Threads: the dialog lives on the main thread. The playlist is fetched on a thread of the
// dialog's own, which hands its result to the main thread and touches nothing else; closing
// the dialog cancels the fetch and joins that thread.
class TQualityForm : public QDialog {
    Q_OBJECT
public:
    // userAgent: sent when the entry names none; empty for the relay's own.
    TQualityForm(TDownloadList& list, int index, const QString& userAgent,
                 QWidget* parent = nullptr);
    ~TQualityForm() override;

    // The choices, once the playlist has been read (or failed to be).
    const std::optional<TQualityChoices>& Choices() const { return FChoices; }
    // One per choice, in the order of Choices(); empty while reading.
    const QList<QRadioButton*>& ChoiceButtons() const { return FButtons; }
    // The entry the dialog chooses for; -1 once it has left the list.
    int EntryIndex() const { return FIndex; }
    // How long the playlist may take to arrive.
    static constexpr int FetchTimeoutMs = 15000;

    void accept() override;

    QLabel* Label1 = nullptr;
    QGroupBox* GroupBox1 = nullptr;
    QDialogButtonBox* Buttons = nullptr;

signals:
    // The playlist has been read, or could not be: the choices are in place.
    void loaded();

private:
    void Loaded(const TQualityChoices& choices);

    QPointer<TDownloadList> FList;
    int FIndex;
    std::optional<TQualityChoices> FChoices;
    QList<QRadioButton*> FButtons;
    QButtonGroup* FGroup = nullptr;
    // The fetch's stop request, and the handle through which its result finds the dialog (the
    // result is posted to the main thread, where the dialog may be gone by then).
    std::shared_ptr<std::atomic<bool>> FCancel;
    std::shared_ptr<TQualityForm*> FSelf;
    std::thread FFetcher;
};

// "Quality..." for the entry at index: a new dialog, modal to parent's window, shown without
// waiting. nullptr, and nothing opened, when index names no entry.
TQualityForm* OpenQualityDialog(QWidget* parent, TDownloadList& list, int index,
                                const QString& userAgent);
