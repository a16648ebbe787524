// Introspection data of the item and menu objects.
#include "trayicon/item_object.h"
#include "trayicon/menu_object.h"

// The parts both objects share.
#define TRAY_DOCTYPE                                                                   \
  "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n" \
  " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"

// Adjacent string literals join into one, so this macro can stand in the middle of a longer text,
// but it must hold nothing except literals, and each line but the last needs its backslash. It has
// no node element of its own: the user puts it between the opening and the closing node tag. The
// types are D-Bus signatures: v is a value of whatever type it names itself, a{sv} a map from
// names to such values, as a list of strings. Signal arguments carry no direction, since they only
// go out. The text describes the interfaces and makes no method answer.
#define TRAY_STANDARD_INTERFACES                                     \
  " <interface name=\"org.freedesktop.DBus.Properties\">\n"          \
  "  <method name=\"Get\">\n"                                        \
  "   <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"  \
  "   <arg name=\"property_name\" type=\"s\" direction=\"in\"/>\n"   \
  "   <arg name=\"value\" type=\"v\" direction=\"out\"/>\n"          \
  "  </method>\n"                                                    \
  "  <method name=\"GetAll\">\n"                                     \
  "   <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"  \
  "   <arg name=\"properties\" type=\"a{sv}\" direction=\"out\"/>\n" \
  "  </method>\n"                                                    \
  "  <method name=\"Set\">\n"                                        \
  "   <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"  \
  "   <arg name=\"property_name\" type=\"s\" direction=\"in\"/>\n"   \
  "   <arg name=\"value\" type=\"v\" direction=\"in\"/>\n"           \
  "  </method>\n"                                                    \
  "  <signal name=\"PropertiesChanged\">\n"                          \
  "   <arg name=\"interface_name\" type=\"s\"/>\n"                   \
  "   <arg name=\"changed_properties\" type=\"a{sv}\"/>\n"           \
  "   <arg name=\"invalidated_properties\" type=\"as\"/>\n"          \
  "  </signal>\n"                                                    \
  " </interface>\n"                                                  \
  " <interface name=\"org.freedesktop.DBus.Introspectable\">\n"      \
  "  <method name=\"Introspect\">\n"                                 \
  "   <arg name=\"xml_data\" type=\"s\" direction=\"out\"/>\n"       \
  "  </method>\n"                                                    \
  " </interface>\n"
namespace trayicon {

// Callers that introspect the item build their calls from these types, so a change here has to go
// with the same change in what the object answers. Each a(iiay) is a list of pictures, each with
// width, height and pixel bytes, four to a pixel: a 22 by 22 icon takes 22 * 22 * 4 = 1936 bytes.
// ToolTip holds an icon name, such a list, a title and a text. NewStatus carries the new value;
// the other signals carry nothing, so a host has to read the property again. Set is declared
// through the shared part, yet each property here is read-only.
const char* const kItemIntrospection = TRAY_DOCTYPE
    "<node>\n"
    " <interface name=\"org.kde.StatusNotifierItem\">\n"
    "  <method name=\"ContextMenu\">\n"
    "   <arg name=\"x\" type=\"i\" direction=\"in\"/>\n"
    "   <arg name=\"y\" type=\"i\" direction=\"in\"/>\n"
    "  </method>\n"
    "  <method name=\"Activate\">\n"
    "   <arg name=\"x\" type=\"i\" direction=\"in\"/>\n"
    "   <arg name=\"y\" type=\"i\" direction=\"in\"/>\n"
    "  </method>\n"
    "  <method name=\"SecondaryActivate\">\n"
    "   <arg name=\"x\" type=\"i\" direction=\"in\"/>\n"
    "   <arg name=\"y\" type=\"i\" direction=\"in\"/>\n"
    "  </method>\n"
    "  <method name=\"Scroll\">\n"
    "   <arg name=\"delta\" type=\"i\" direction=\"in\"/>\n"
    "   <arg name=\"orientation\" type=\"s\" direction=\"in\"/>\n"
    "  </method>\n"
    "  <method name=\"ProvideXdgActivationToken\">\n"
    "   <arg name=\"token\" type=\"s\" direction=\"in\"/>\n"
    "  </method>\n"
    "  <signal name=\"NewTitle\"/>\n"
    "  <signal name=\"NewIcon\"/>\n"
    "  <signal name=\"NewAttentionIcon\"/>\n"
    "  <signal name=\"NewOverlayIcon\"/>\n"
    "  <signal name=\"NewToolTip\"/>\n"
    "  <signal name=\"NewStatus\">\n"
    "   <arg name=\"status\" type=\"s\"/>\n"
    "  </signal>\n"
    "  <signal name=\"NewMenu\"/>\n"
    "  <property name=\"Category\" type=\"s\" access=\"read\"/>\n"
    "  <property name=\"Id\" type=\"s\" access=\"read\"/>\n"
    "  <property name=\"Title\" type=\"s\" access=\"read\"/>\n"
    "  <property name=\"Status\" type=\"s\" access=\"read\"/>\n"
    "  <property name=\"WindowId\" type=\"i\" access=\"read\"/>\n"
    "  <property name=\"IconThemePath\" type=\"s\" access=\"read\"/>\n"
    "  <property name=\"Menu\" type=\"o\" access=\"read\"/>\n"
    "  <property name=\"ItemIsMenu\" type=\"b\" access=\"read\"/>\n"
    "  <property name=\"IconName\" type=\"s\" access=\"read\"/>\n"
    "  <property name=\"IconPixmap\" type=\"a(iiay)\" access=\"read\"/>\n"
    "  <property name=\"OverlayIconName\" type=\"s\" access=\"read\"/>\n"
    "  <property name=\"OverlayIconPixmap\" type=\"a(iiay)\" access=\"read\"/>\n"
    "  <property name=\"AttentionIconName\" type=\"s\" access=\"read\"/>\n"
    "  <property name=\"AttentionIconPixmap\" type=\"a(iiay)\" access=\"read\"/>\n"
    "  <property name=\"AttentionMovieName\" type=\"s\" access=\"read\"/>\n"
    "  <property name=\"ToolTip\" type=\"(sa(iiay)ss)\" access=\"read\"/>\n"
    " </interface>\n" TRAY_STANDARD_INTERFACES "</node>\n";

// A layout node is (ia{sv}av): id, properties, children. A D-Bus signature can't contain itself,
// so each child travels in a variant that holds the same structure again: root 0 with entries 1
// and 2 is (0, {...}, [(1, {...}, []), (2, {...}, [])]). EventGroup takes the four values of Event
// in the same order, once for each event, and returns the ids it did not find.
// ItemsPropertiesUpdated sends changed properties with their values, but removed ones by name
// only. The revision in LayoutUpdated is the same kind of number as the one GetLayout returns.
// IconThemePath is a list of strings here, while the item has a single string under that name.
const char* const kMenuIntrospection = TRAY_DOCTYPE
    "<node>\n"
    " <interface name=\"com.canonical.dbusmenu\">\n"
    "  <method name=\"GetLayout\">\n"
    "   <arg name=\"parentId\" type=\"i\" direction=\"in\"/>\n"
    "   <arg name=\"recursionDepth\" type=\"i\" direction=\"in\"/>\n"
    "   <arg name=\"propertyNames\" type=\"as\" direction=\"in\"/>\n"
    "   <arg name=\"revision\" type=\"u\" direction=\"out\"/>\n"
    "   <arg name=\"layout\" type=\"(ia{sv}av)\" direction=\"out\"/>\n"
    "  </method>\n"
    "  <method name=\"GetGroupProperties\">\n"
    "   <arg name=\"ids\" type=\"ai\" direction=\"in\"/>\n"
    "   <arg name=\"propertyNames\" type=\"as\" direction=\"in\"/>\n"
    "   <arg name=\"properties\" type=\"a(ia{sv})\" direction=\"out\"/>\n"
    "  </method>\n"
    "  <method name=\"GetProperty\">\n"
    "   <arg name=\"id\" type=\"i\" direction=\"in\"/>\n"
    "   <arg name=\"name\" type=\"s\" direction=\"in\"/>\n"
    "   <arg name=\"value\" type=\"v\" direction=\"out\"/>\n"
    "  </method>\n"
    "  <method name=\"Event\">\n"
    "   <arg name=\"id\" type=\"i\" direction=\"in\"/>\n"
    "   <arg name=\"eventId\" type=\"s\" direction=\"in\"/>\n"
    "   <arg name=\"data\" type=\"v\" direction=\"in\"/>\n"
    "   <arg name=\"timestamp\" type=\"u\" direction=\"in\"/>\n"
    "  </method>\n"
    "  <method name=\"EventGroup\">\n"
    "   <arg name=\"events\" type=\"a(isvu)\" direction=\"in\"/>\n"
    "   <arg name=\"idErrors\" type=\"ai\" direction=\"out\"/>\n"
    "  </method>\n"
    "  <method name=\"AboutToShow\">\n"
    "   <arg name=\"id\" type=\"i\" direction=\"in\"/>\n"
    "   <arg name=\"needUpdate\" type=\"b\" direction=\"out\"/>\n"
    "  </method>\n"
    "  <method name=\"AboutToShowGroup\">\n"
    "   <arg name=\"ids\" type=\"ai\" direction=\"in\"/>\n"
    "   <arg name=\"updatesNeeded\" type=\"ai\" direction=\"out\"/>\n"
    "   <arg name=\"idErrors\" type=\"ai\" direction=\"out\"/>\n"
    "  </method>\n"
    "  <signal name=\"ItemsPropertiesUpdated\">\n"
    "   <arg name=\"updatedProps\" type=\"a(ia{sv})\"/>\n"
    "   <arg name=\"removedProps\" type=\"a(ias)\"/>\n"
    "  </signal>\n"
    "  <signal name=\"LayoutUpdated\">\n"
    "   <arg name=\"revision\" type=\"u\"/>\n"
    "   <arg name=\"parent\" type=\"i\"/>\n"
    "  </signal>\n"
    "  <signal name=\"ItemActivationRequested\">\n"
    "   <arg name=\"id\" type=\"i\"/>\n"
    "   <arg name=\"timestamp\" type=\"u\"/>\n"
    "  </signal>\n"
    "  <property name=\"Version\" type=\"u\" access=\"read\"/>\n"
    "  <property name=\"TextDirection\" type=\"s\" access=\"read\"/>\n"
    "  <property name=\"Status\" type=\"s\" access=\"read\"/>\n"
    "  <property name=\"IconThemePath\" type=\"as\" access=\"read\"/>\n"
    " </interface>\n" TRAY_STANDARD_INTERFACES "</node>\n";

}  // namespace trayicon
