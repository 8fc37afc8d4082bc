// Window activation: Qt's request on X11, an xdg-activation token on Wayland.
#include "platform/window/activation.h"

#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

#if VEMORA_XDG_ACTIVATION
#include <qpa/qplatformnativeinterface.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "xdg-activation-v1-client-protocol.h"
#endif

namespace {

#if VEMORA_XDG_ACTIVATION

// The whole exchange runs on an event queue of its own, on the calling (UI) thread: Qt's queue and its event
// thread never see our objects, and the two round trips take a few milliseconds.
class ActivationRequest {
public:
    explicit ActivationRequest(wl_display* display) : display_(display), queue_(wl_display_create_queue(display)) {}
    ~ActivationRequest() {
        if (token_) xdg_activation_token_v1_destroy(token_);
        if (activation_) xdg_activation_v1_destroy(activation_);
        if (registry_) wl_registry_destroy(registry_);
        if (wrapper_) wl_proxy_wrapper_destroy(wrapper_);
        if (queue_) wl_event_queue_destroy(queue_);
    }
    ActivationRequest(const ActivationRequest&) = delete;
    ActivationRequest& operator=(const ActivationRequest&) = delete;

    // Binds the compositor's xdg_activation_v1; false where it offers none.
    bool Bind() {
        if (!queue_) return false;
        wrapper_ = static_cast<wl_display*>(wl_proxy_create_wrapper(display_));
        if (!wrapper_) return false;
        wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper_), queue_);
        registry_ = wl_display_get_registry(wrapper_);
        if (!registry_) return false;
        static const wl_registry_listener listener = {
            [](void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
                auto* self = static_cast<ActivationRequest*>(data);
                if (!self->activation_ && std::strcmp(interface, xdg_activation_v1_interface.name) == 0)
                    self->activation_ = static_cast<xdg_activation_v1*>(
                        wl_registry_bind(registry, name, &xdg_activation_v1_interface, 1));
            },
            [](void*, wl_registry*, uint32_t) {}};
        wl_registry_add_listener(registry_, &listener, this);
        if (wl_display_roundtrip_queue(display_, queue_) < 0) return false;
        return activation_ != nullptr;
    }

    // The serial of the keyboard focus `surface` holds: a keyboard made now is told the focus at once (the
    // protocol says so), and compositors accept that serial as proof of the user's interaction (mutter's check);
    // 0 when `surface` does not have the keyboard.
    uint32_t KeyboardFocusSerial(wl_seat* seat, wl_surface* surface) {
        auto* wrapper = static_cast<wl_seat*>(wl_proxy_create_wrapper(seat));
        if (!wrapper) return 0;
        wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), queue_);
        wl_keyboard* keyboard = wl_seat_get_keyboard(wrapper);
        wl_proxy_wrapper_destroy(wrapper);
        if (!keyboard) return 0;
        struct Focus {
            wl_surface* surface;
            uint32_t serial = 0;
        } focus{surface};
        static const wl_keyboard_listener listener = {
            [](void*, wl_keyboard*, uint32_t, int32_t fd, uint32_t) { close(fd); },
            [](void* data, wl_keyboard*, uint32_t serial, wl_surface* entered, wl_array*) {
                auto* f = static_cast<Focus*>(data);
                if (entered == f->surface) f->serial = serial;
            },
            [](void* data, wl_keyboard*, uint32_t, wl_surface* left) {
                auto* f = static_cast<Focus*>(data);
                if (left == f->surface) f->serial = 0;
            },
            [](void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {},
            [](void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {},
            [](void*, wl_keyboard*, int32_t, int32_t) {}};
        wl_keyboard_add_listener(keyboard, &listener, &focus);
        wl_display_roundtrip_queue(display_, queue_);
        if (wl_proxy_get_version(reinterpret_cast<wl_proxy*>(keyboard)) >= WL_KEYBOARD_RELEASE_SINCE_VERSION)
            wl_keyboard_release(keyboard);
        else
            wl_keyboard_destroy(keyboard);
        return focus.serial;
    }

    // A token for activating a surface on behalf of `from`, citing input event `serial` of `seat`.
    bool RequestToken(wl_surface* from, wl_seat* seat, uint32_t serial) {
        token_ = xdg_activation_v1_get_activation_token(activation_);
        if (!token_) return false;
        static const xdg_activation_token_v1_listener listener = {
            [](void* data, xdg_activation_token_v1*, const char* token) {
                auto* self = static_cast<ActivationRequest*>(data);
                self->tokenText_ = token;
                self->done_ = true;
            }};
        xdg_activation_token_v1_add_listener(token_, &listener, this);
        if (seat && serial) xdg_activation_token_v1_set_serial(token_, serial, seat);
        if (from) xdg_activation_token_v1_set_surface(token_, from);
        xdg_activation_token_v1_commit(token_);
        // The compositor answers the commit with the token; a second round trip bounds the wait.
        for (int i = 0; i < 2 && !done_; ++i)
            if (wl_display_roundtrip_queue(display_, queue_) < 0) return false;
        return done_;
    }

    void Activate(wl_surface* target) {
        xdg_activation_v1_activate(activation_, tokenText_.c_str(), target);
        wl_display_flush(display_);
    }

private:
    wl_display* display_;
    wl_event_queue* queue_;
    wl_display* wrapper_ = nullptr;
    wl_registry* registry_ = nullptr;
    xdg_activation_v1* activation_ = nullptr;
    xdg_activation_token_v1* token_ = nullptr;
    std::string tokenText_;
    bool done_ = false;
};

// True once the request went out (the compositor decides the rest); false where it could not be made.
bool RequestWaylandActivation(QWindow* target) {
    QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
    QWindow* active = QGuiApplication::focusWindow();
    if (!native || !target) return false;
    auto* display = static_cast<wl_display*>(native->nativeResourceForIntegration("wl_display"));
    auto* to = static_cast<wl_surface*>(native->nativeResourceForWindow("surface", target));
    if (!display || !to) return false;
    // The surface and the serial the compositor checks: those of the window the user just used. Qt asks its
    // seat only when it has one (a focus window means a keyboard, hence a seat).
    wl_surface* from = active ? static_cast<wl_surface*>(native->nativeResourceForWindow("surface", active)) : nullptr;
    wl_seat* seat = active ? static_cast<wl_seat*>(native->nativeResourceForIntegration("wl_seat")) : nullptr;
    // A keyboard is asked of the seat only where it has one (asking a seat without is a protocol error).
    const bool keyboard = active && native->nativeResourceForIntegration("wl_keyboard");
    ActivationRequest request(display);
    if (!request.Bind()) return false;
    // The keyboard focus's serial where the active window has the keyboard; else the latest input event's (Qt's
    // "serial": a button's release after a click, which compositors that check only a press refuse).
    uint32_t serial = seat && from && keyboard ? request.KeyboardFocusSerial(seat, from) : 0;
    if (!serial && active)
        serial = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(native->nativeResourceForIntegration("serial")));
    if (!request.RequestToken(from, seat, serial)) return false;
    request.Activate(to);
    return true;
}

#endif

}  // namespace

void RequestActivation(QWidget* window) {
    if (!window) return;
    window = window->window();
#if VEMORA_XDG_ACTIVATION
    if (QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) {
        // Qt's own request (QWindow::requestActivate) hands in no token in Qt 6.4, which compositors refuse.
        if (RequestWaylandActivation(window->windowHandle())) return;
    }
#endif
    // On Wayland the compositor alone stacks windows (Qt says so on every raise).
    if (!QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) window->raise();
    window->activateWindow();
}
