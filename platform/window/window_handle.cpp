// The handle table: each handle maps to its widget until the widget is destroyed.
#include "platform/window/window_handle.h"

#include <QObject>
#include <QPointer>
#include <QVariant>
#include <QWidget>
#include <unordered_map>

namespace {

constexpr char kHandleProperty[] = "_vemora_window_handle";
// Far from small numbers a caller might pass by mistake.
constexpr HWND kFirstHandle = 0x10000;

// UI thread only. Every widget is gone before static destruction (the program and the tests destroy
// their widgets before main returns), so the table outlives them all.
struct HandleTable {
    std::unordered_map<HWND, QPointer<QWidget>> widgets;
    HWND next = kFirstHandle;
};

HandleTable& Table() {
    static HandleTable table;
    return table;
}

}  // namespace

HWND WindowHandle(QWidget* widget) {
    if (!widget) return 0;
    const QVariant known = widget->property(kHandleProperty);
    if (known.isValid()) return known.value<HWND>();
    WindowHandle(widget->parentWidget());
    HandleTable& table = Table();
    const HWND handle = table.next++;
    table.widgets.emplace(handle, widget);
    widget->setProperty(kHandleProperty, QVariant::fromValue(handle));
    QObject::connect(widget, &QObject::destroyed, [handle] { Table().widgets.erase(handle); });
    return handle;
}

QWidget* WidgetFromHandle(HWND handle) {
    if (handle == 0) return nullptr;
    const HandleTable& table = Table();
    const auto it = table.widgets.find(handle);
    return it == table.widgets.end() ? nullptr : it->second.data();
}
