// The property frame: a modal Qt dialog with one tab per property page and OK / Cancel / Apply.
#include "platform/olepro/property_frame.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QIcon>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QThread>
#include <QVBoxLayout>
#include <functional>
#include <new>
#include <utility>
#include <vector>

#include "platform/olepro/frame_accessible.h"
#include "platform/olepro/page_text.h"
#include "platform/window/window_handle.h"

namespace {

using olepro_internal::DriverText;

// The frame's side of a page: tells the frame to refresh the Apply button. Lives as long as some
// page holds it; the frame empties the callback before it goes.
class FrameSite final : public ComObject<IPropertyPageSite> {
public:
    explicit FrameSite(std::function<void()> changed) : changed_(std::move(changed)) {}
    HRESULT OnStatusChange(DWORD) override {
        if (changed_) changed_();
        return S_OK;
    }
    void Detach() { changed_ = nullptr; }

private:
    std::function<void()> changed_;
};

// The pages of one frame, from creation to release. Every page that was given the site and the
// objects is taken back the same way, whatever path the frame leaves by.
class PageSet {
public:
    PageSet() = default;
    PageSet(const PageSet&) = delete;
    PageSet& operator=(const PageSet&) = delete;
    ~PageSet() { Close(); }

    void Add(ComPtr<IPropertyPage> page) { pages_.push_back(std::move(page)); }
    const std::vector<ComPtr<IPropertyPage>>& pages() const { return pages_; }

    bool AnyDirty() const {
        for (const auto& page : pages_)
            if (page->IsPageDirty() == S_OK) return true;
        return false;
    }
    // Applies every changed page; the index of the first that failed, or -1.
    int ApplyDirty() {
        int failed = -1;
        for (size_t i = 0; i < pages_.size(); ++i) {
            if (pages_[i]->IsPageDirty() != S_OK) continue;
            if (FAILED(pages_[i]->Apply()) && failed < 0) failed = static_cast<int>(i);
        }
        return failed;
    }
    void Close() {
        for (auto& page : pages_) {
            page->Deactivate();
            page->SetObjects(0, nullptr);
            page->SetPageSite(nullptr);
        }
        pages_.clear();
    }

private:
    std::vector<ComPtr<IPropertyPage>> pages_;
};

struct DialogHolder {
    QPointer<QDialog> dialog;
    ~DialogHolder() { delete dialog.data(); }
};

HRESULT CheckArguments(ULONG objectCount, IUnknown** objects, ULONG pageCount, const CLSID* pageIds) {
    if (objectCount == 0) return E_INVALIDARG;
    if (!objects) return E_POINTER;
    for (ULONG i = 0; i < objectCount; ++i)
        if (!objects[i]) return E_POINTER;
    if (pageCount > 0 && !pageIds) return E_POINTER;
    if (!CoIsInitialized()) return CO_E_NOTINITIALIZED;
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app || QThread::currentThread() != app->thread()) return E_UNEXPECTED;
    return S_OK;
}

HRESULT RunFrame(HWND owner, LPCOLESTR caption, ULONG objectCount, IUnknown** objects, ULONG pageCount,
                 const CLSID* pageIds) {
    QWidget* ownerWidget = WidgetFromHandle(owner);
    // The dialog is a child of the owner so it stays over it; if the owner goes while the frame is
    // open, the dialog goes with it, hence the guarded pointer. Declared first: destroyed last.
    DialogHolder holder{new QDialog(ownerWidget)};
    QPointer<QDialog>& dialog = holder.dialog;
    dialog->setObjectName(QStringLiteral("propertyFrame"));
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->setWindowTitle(olepro_internal::LiteralWindowTitle(DriverText(caption)));

    olepro_internal::InstallFrameAccessibility();
    auto* tabs = new QTabWidget(dialog);
    tabs->setObjectName(QLatin1String(olepro_internal::kPageTabsName));
    auto* buttons =
        new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Apply, dialog);
    auto* layout = new QVBoxLayout(dialog);
    layout->addWidget(tabs, 1);
    layout->addWidget(buttons);
    // The program speaks Russian whatever translations Qt has installed, and its buttons are text only
    // whatever icons the style would give dialog buttons.
    const std::pair<QDialogButtonBox::StandardButton, const char*> texts[] = {
        {QDialogButtonBox::Ok, "ОК"}, {QDialogButtonBox::Cancel, "Отмена"}, {QDialogButtonBox::Apply, "Применить"}};
    for (const auto& [which, text] : texts) {
        buttons->button(which)->setText(QString::fromUtf8(text));
        buttons->button(which)->setIcon(QIcon());
    }
    QPushButton* applyButton = buttons->button(QDialogButtonBox::Apply);
    applyButton->setEnabled(false);

    PageSet pages;
    auto site = MakeCom<FrameSite>([&pages, apply = QPointer<QPushButton>(applyButton)] {
        if (apply) apply->setEnabled(pages.AnyDirty());
    });
    struct SiteDetach {
        FrameSite* site;
        ~SiteDetach() { site->Detach(); }
    } siteDetach{site.get()};

    for (ULONG i = 0; i < pageCount; ++i) {
        ComPtr<IPropertyPage> page;
        if (FAILED(CoCreateInstance(pageIds[i], page))) continue;
        page->SetPageSite(site.get());
        if (FAILED(page->SetObjects(objectCount, objects))) {
            page->SetObjects(0, nullptr);
            page->SetPageSite(nullptr);
            continue;
        }
        std::string title;
        page->GetTitle(&title);
        QWidget* widget = nullptr;
        if (FAILED(page->CreatePage(tabs, &widget)) || !widget) {
            page->Deactivate();
            page->SetObjects(0, nullptr);
            page->SetPageSite(nullptr);
            continue;
        }
        tabs->addTab(widget, olepro_internal::WithoutMnemonics(DriverText(title)));
        pages.Add(std::move(page));
    }
    if (pages.pages().empty()) tabs->hide();  // an empty frame still opens and closes normally

    auto applyAll = [&]() -> bool {
        int failed = pages.ApplyDirty();
        applyButton->setEnabled(pages.AnyDirty());
        if (failed >= 0) tabs->setCurrentIndex(failed);
        return failed < 0;
    };
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, [&] {
        if (applyAll()) dialog->accept();
    });
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    QObject::connect(applyButton, &QPushButton::clicked, dialog, [&] { applyAll(); });

    dialog->exec();

    // Pages first (they destroy their widgets), then the dialog (the holder), then the site.
    pages.Close();
    return S_OK;
}

}  // namespace

HRESULT OleCreatePropertyFrame(HWND owner, UINT, UINT, LPCOLESTR caption, ULONG objectCount, IUnknown** objects,
                               ULONG pageCount, const CLSID* pageIds, LCID, DWORD, void*) {
    if (HRESULT hr = CheckArguments(objectCount, objects, pageCount, pageIds); FAILED(hr)) return hr;
    // A platform call reports failures as a status, never as an exception.
    try {
        return RunFrame(owner, caption, objectCount, objects, pageCount, pageIds);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}
