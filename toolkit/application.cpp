// The application object: title, OLE/COM initialisations, main form, default exception handling.
#include "toolkit/application.h"

#include <malloc.h>

#include <QApplication>
#include <QEventLoop>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include "platform/com/com.h"
#include "toolkit/accessible.h"
#include "toolkit/form_border.h"
#include "toolkit/message_box.h"
#include "toolkit/modal_windows.h"

TApplication* Application = nullptr;

QString DefaultTitleFromProgramPath(std::string_view path) {
    const size_t slash = path.find_last_of('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const size_t dot = name.find('.');
    if (dot != std::string_view::npos) name = name.substr(0, dot);
    QString title = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
    if (title.size() > 1) title = title.left(1) + title.mid(1).toLower();
    return title;
}

TApplication::TApplication() {
    // A still frame allocates two frame-sized blocks (up to 6 MiB each at 1920 x 1080) and frees them
    // again. With glibc's defaults they go back to the kernel at every free and the next grab faults in
    // fresh pages, which made a full-HD grab take twice its copies; keeping them in the heap avoids that.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    title_ = DefaultTitleFromProgramPath(QCoreApplication::applicationFilePath().toStdString());
    KeepFixedSizeWindows();     // message boxes and single-bordered forms through a maximise request
    KeepModalDialogsInFront();  // no close and no keyboard for a window a modal dialog blocks
    InstallToolkitAccessibility();
    OleInitialize(nullptr);
    // The COM support's own initialisation, nested inside OLE's; it comes before the start code.
    CoInitialize(nullptr);
    comSupport_ = true;
    Application = this;
}

TApplication::~TApplication() {
    DestroyComponents();
    FinalizeComSupport();
    if (Application == this) Application = nullptr;
    OleUninitialize();
}

void TApplication::Initialize() {
    LoadQtTranslations();
}

bool LoadQtTranslations() {
    static QTranslator* loaded = nullptr;
    if (loaded) return true;
    // Owned by the Qt application, which outlives every window that shows Qt's texts.
    auto* translator = new QTranslator(qApp);
    if (!translator->load(QLocale(QLocale::Russian, QLocale::Russia), QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
        !QCoreApplication::installTranslator(translator)) {
        delete translator;
        return false;
    }
    loaded = translator;
    QObject::connect(translator, &QObject::destroyed, [] { loaded = nullptr; });
    return true;
}

void TApplication::AdoptForm(std::unique_ptr<TForm> form) {
    TForm* f = form.get();
    if (!mainForm_) mainForm_ = std::move(form);
    DispatchEvent([f] { f->DoCreate(); });
}

void TApplication::Run() {
    if (!mainForm_) return;
    mainForm_->show();
    // Closing the main window (the last one) quits the loop; the form itself stays.
    QApplication::exec();
}

void TApplication::DestroyComponents() {
    if (!mainForm_) return;
    mainForm_->hide();
    TForm* f = mainForm_.get();
    DispatchEvent([f] { f->DoDestroy(); });
    mainForm_.reset();
}

void TApplication::FinalizeComSupport() {
    if (!comSupport_) return;
    comSupport_ = false;
    CoUninitialize();
}

namespace {
// The message of an escaped exception: its own text, or ours for one that carries none.
QString ExceptionText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QString::fromUtf8("Неизвестная ошибка");
    }
}
}  // namespace

void TApplication::HandleException(std::exception_ptr error) {
    ShowMessage(ExceptionText(error));
}

void DispatchEvent(const std::function<void()>& handler) {
    try {
        handler();
    } catch (...) {
        if (Application)
            Application->HandleException(std::current_exception());
        else
            ShowMessage(ExceptionText(std::current_exception()));
    }
}
