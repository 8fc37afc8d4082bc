// The application object: its default title, its OLE/COM initialisations, the main form it owns, and the
// default handling of exceptions that escape an event handler.
#pragma once

#include <QString>
#include <QWidget>
#include <exception>
#include <functional>
#include <memory>
#include <string_view>

// A form: a top-level window whose create and destroy handlers the application object runs.
class TForm : public QWidget {
    Q_OBJECT
public:
    explicit TForm(QWidget* parent = nullptr) : QWidget(parent) {}

protected:
    friend class TApplication;
    // Runs right after construction, while the window is still hidden.
    virtual void DoCreate() {}
    // Runs when the application destroys its forms, after the window is hidden and before any
    // control goes.
    virtual void DoDestroy() {}
};

// The program's default title: the file name without directory, cut at the first ".", every
// character after the first lower-cased ("/opt/VIEWER.EXE" gives "Viewer").
QString DefaultTitleFromProgramPath(std::string_view path);

// One per program. Creating it initialises OLE for the calling (UI) thread and then the COM
// support's own nested CoInitialize; FinalizeComSupport undoes the latter, the destructor the former,
// which is the last uninitialisation of the run. Owns the forms created through CreateForm.
class TApplication {
public:
    TApplication();
    ~TApplication();
    TApplication(const TApplication&) = delete;
    TApplication& operator=(const TApplication&) = delete;

    // The title boxes are captioned with (the default title: nothing assigns another).
    QString Title() const { return title_; }

    // Qt's own texts (its standard dialogs and buttons) in the program's language, Russian like every text of the
    // program, whatever the user's locale.
    void Initialize();
    void SetMainFormOnTaskBar(bool on) { mainFormOnTaskBar_ = on; }
    bool MainFormOnTaskBar() const { return mainFormOnTaskBar_; }

    // Constructs a form, stores it in `ref` and runs its create handler while it is still hidden.
    // The first form created becomes the main form, which is shown when Run starts.
    template <class T>
    void CreateForm(T*& ref) {
        auto form = std::make_unique<T>();
        ref = form.get();
        AdoptForm(std::move(form));
    }
    TForm* MainForm() const { return mainForm_.get(); }

    // Shows the main form and runs the message loop until it is closed (the form stays alive).
    void Run();
    // Destroys the owned forms: hidden, destroy handler, then the window and its controls.
    void DestroyComponents();
    // Undoes the COM support's nested initialisation (before the application object goes).
    void FinalizeComSupport();

    // Default handling of an exception that escaped a handler: its message in a box captioned with
    // the title; the program goes on.
    void HandleException(std::exception_ptr error);

private:
    void AdoptForm(std::unique_ptr<TForm> form);

    QString title_;
    bool mainFormOnTaskBar_ = false;
    bool comSupport_ = false;
    std::unique_ptr<TForm> mainForm_;
};

// The one application object while it exists (nullptr otherwise).
extern TApplication* Application;

// Loads Qt's own Russian translations (qtbase_ru from Qt's translations folder) into the application, once; false
// when they are not installed (Qt's texts then stay English).
bool LoadQtTranslations();

// Runs an event handler; an exception escaping it goes to the application's default handling.
void DispatchEvent(const std::function<void()>& handler);
