// Program start and program end: the application object, the main form, the message loop and the ordered teardown.
#include "app/Project1.h"

#include <memory>

#include "app/Unit1.h"
#include "toolkit/application.h"

void RunProject1() {
    // Creating the application object initialises OLE, then the COM support's nested CoInitialize.
    auto application = std::make_unique<TApplication>();
    Unit1Initialization();

    Application->Initialize();
    Application->SetMainFormOnTaskBar(true);
    Application->CreateForm(Form1);  // FormCreate runs here, with the window still hidden
    Application->Run();

    // Program end. The form goes first: hidden, FormDestroy while the graph still runs, then the
    // window and Panel1 with the video window in it.
    Application->DestroyComponents();
    // Then this module's teardown releases the rest of the capture state, COM still initialised.
    Unit1Finalization();
    // Only now are the application layer's initialisations undone: the COM support's, then OLE's last.
    Application->FinalizeComSupport();
    application.reset();
}
