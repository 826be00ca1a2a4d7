/*
 * Tells assistive technology what gtkmm widgets stand for, through ATK subclasses that read marks
 * kept on the widget. A setter first runs install, which ties the subclasses to the widget
 * classes, then stores its mark as object data. When a name, role, state, relation, child or
 * action is asked for, an override typically adjusts the parent class's answer by those marks, so
 * it follows the widgets as they are at that moment. The parent class pointers are globals filled
 * when each subclass is initialised. An accessible created before install keeps its earlier type.
 */
#include "platform/ui/accessible_types.h"

#include <gtk/gtk-a11y.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>

#include <algorithm>
#include <functional>

#include "platform/ui/style.h"

namespace platform::ui::accessibility {
namespace {

// These keys name data on the GtkWidget, not on its accessible, so a mark can be set before the
// accessible exists.
constexpr char kIconKey[] = "platform-ui-a11y-icon";
constexpr char kDialogKey[] = "platform-ui-a11y-dialog";
constexpr char kTapKey[] = "platform-ui-a11y-tap";
constexpr char kChildrenKey[] = "platform-ui-a11y-children";
// Holds a small integer: 0 for no mark, 1 for selectable but not selected, 2 for selected. The
// check key counts the same way; for the busy key just values above 1 have an effect.
constexpr char kSelectionKey[] = "platform-ui-a11y-selection";
constexpr char kCheckKey[] = "platform-ui-a11y-check";
constexpr char kBusyKey[] = "platform-ui-a11y-busy";
constexpr char kKeyBindingKey[] = "platform-ui-a11y-key-binding";
constexpr char kChoiceListKey[] = "platform-ui-a11y-choice-list";
// On an accessible: the text its name was computed to last (it must outlive the call).
constexpr char kNameKey[] = "platform-ui-a11y-name";

using Action = std::function<void()>;
using Children = std::function<std::vector<GtkWidget*>()>;

// Icon fonts put their symbols in Unicode's private use areas, so the character's category tells
// an icon from text: U+E000 is a glyph here, the check mark U+2713 is not.
bool isGlyph(gunichar c) { return g_unichar_type(c) == G_UNICODE_PRIVATE_USE; }

// `text` must be valid UTF-8 and not null, since it is read at once; labelName tests for null
// first.
bool hasGlyph(const char* text) {
  for (const char* p = text; *p != '\0'; p = g_utf8_next_char(p)) {
    if (isGlyph(g_utf8_get_char(p))) return true;
  }
  return false;
}

// Null when the object is no GTK accessible or its widget is gone: a client's reference can keep
// an accessible alive longer than the widget. Callers have to expect null.
GtkWidget* widgetOf(AtkObject* object) {
  return GTK_IS_ACCESSIBLE(object) ? gtk_accessible_get_widget(GTK_ACCESSIBLE(object)) : nullptr;
}

bool flag(GtkWidget* widget, const char* key) {
  return widget != nullptr && g_object_get_data(G_OBJECT(widget), key) != nullptr;
}

// A missing mark and a stored 0 read the same, so setting a mark to 0 takes it away.
int markOf(GtkWidget* widget, const char* key) {
  return widget ? GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), key)) : 0;
}

// Keeps `text` on the accessible and returns it: a name getter's answer must outlive the call.
const gchar* remember(AtkObject* object, const std::string& text) {
  // An unchanged text gives back the earlier pointer, so repeated queries do not invalidate a name
  // already handed out. A different text frees the old copy, and pointers to it end there.
  const auto* kept = static_cast<const gchar*>(g_object_get_data(G_OBJECT(object), kNameKey));
  if (kept != nullptr && text == kept) return kept;
  gchar* copy = g_strdup(text.c_str());
  g_object_set_data_full(G_OBJECT(object), kNameKey, copy, g_free);
  return copy;
}

// Looks at the widget's own flags, not at its ancestors or at whether it is mapped. The searches
// below start at the top and stop at a hidden container, which leaves out what lies inside it.
bool shown(GtkWidget* widget) {
  return gtk_widget_get_visible(widget) && gtk_widget_get_child_visible(widget);
}

// The text of the first shown label in `widget` (itself included) that says something, without
// its glyphs; "" when there is none.
std::string shownText(GtkWidget* widget) {
  // The search goes depth first, in the container's child order. For a box with an icon label, an
  // empty label and a label "Save", the first two yield "" and the loop goes on to "Save".
  if (!shown(widget) || flag(widget, kIconKey)) return {};
  if (GTK_IS_LABEL(widget)) {
    const char* text = gtk_label_get_text(GTK_LABEL(widget));
    return saysNothing(text) ? std::string() : withoutGlyphs(text);
  }
  if (!GTK_IS_CONTAINER(widget)) return {};
  // The list belongs to the caller but the widgets in it do not, so only the list is freed.
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  std::string found;
  for (GList* item = children; item != nullptr && found.empty(); item = item->next) {
    found = shownText(GTK_WIDGET(item->data));
  }
  g_list_free(children);
  return found;
}

// The first shown label below `widget` with the dialog title's style class.
GtkWidget* dialogTitle(GtkWidget* widget) {
  // Yields the label itself rather than its text, because boxRelations needs its accessible as
  // well. A hidden title is passed over together with everything below it.
  if (!shown(widget)) return nullptr;
  if (GTK_IS_LABEL(widget) &&
      gtk_style_context_has_class(gtk_widget_get_style_context(widget), style::kDialogTitle)) {
    return widget;
  }
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* item = children; item != nullptr && !found; item = item->next) {
    found = dialogTitle(GTK_WIDGET(item->data));
  }
  g_list_free(children);
  return found;
}

// The own name of a view that acts as a control, else the text it shows, else its tooltip.
const gchar* controlName(AtkObject* object, const gchar* inherited) {
  GtkWidget* widget = widgetOf(object);
  if (widget == nullptr) return inherited;
  // A name set on the accessible wins. The field is read directly because `inherited` may be a
  // name GTK worked out from the button's label, icon glyphs included.
  if (object->name != nullptr && !saysNothing(object->name)) return object->name;
  std::string text = shownText(widget);
  if (text.empty()) {
    if (gchar* tooltip = gtk_widget_get_tooltip_text(widget)) {
      text = withoutGlyphs(tooltip);
      g_free(tooltip);
    }
  }
  // An inherited name of nothing but glyphs or blanks becomes "", so that a screen reader is not
  // handed an icon's private code point.
  if (text.empty()) return inherited && !saysNothing(inherited) ? inherited : "";
  return remember(object, text);
}

// States are added and never taken away, so what the parent class reported stays. A check mark of
// 1 adds checkable, 2 adds checkable and checked, 0 adds nothing. `states` must not be null;
// `widget` may be.
void addMarkedStates(GtkWidget* widget, AtkStateSet* states) {
  const int selection = markOf(widget, kSelectionKey);
  if (selection > 0) atk_state_set_add_state(states, ATK_STATE_SELECTABLE);
  if (selection > 1) atk_state_set_add_state(states, ATK_STATE_SELECTED);
  const int check = markOf(widget, kCheckKey);
  if (check > 0) atk_state_set_add_state(states, ATK_STATE_CHECKABLE);
  if (check > 1) atk_state_set_add_state(states, ATK_STATE_CHECKED);
  if (markOf(widget, kBusyKey) > 1) atk_state_set_add_state(states, ATK_STATE_BUSY);
}

// The relations of `object` (`inherited`, of its parent class), and for a choice in a choice list
// its group: every choice among its siblings. Made anew on each call, so that rows that came or
// went since are counted as they are.
AtkRelationSet* withChoiceGroup(AtkObject* object, AtkRelationSet* inherited) {
  GtkWidget* widget = widgetOf(object);
  GtkWidget* list = widget ? gtk_widget_get_parent(widget) : nullptr;
  // Takes over the caller's reference to `inherited`: it is either handed back here or released
  // below, and the result is in both cases a reference for the caller to give up.
  if (inherited == nullptr || !flag(list, kChoiceListKey) || markOf(widget, kCheckKey) == 0) {
    return inherited;
  }
  AtkRelationSet* relations = atk_relation_set_new();
  // A member-of relation from the parent class is left out, so that the group built below is the
  // one such relation in the set.
  for (gint i = 0; i < atk_relation_set_get_n_relations(inherited); ++i) {
    AtkRelation* relation = atk_relation_set_get_relation(inherited, i);
    if (atk_relation_get_relation_type(relation) != ATK_RELATION_MEMBER_OF) {
      atk_relation_set_add(relations, relation);
    }
  }
  // atk_relation_set_add took a reference to each copied relation, so they outlive the old set.
  g_object_unref(inherited);
  GList* siblings = gtk_container_get_children(GTK_CONTAINER(list));
  std::vector<AtkObject*> members;
  for (GList* item = siblings; item != nullptr; item = item->next) {
    GtkWidget* sibling = GTK_WIDGET(item->data);
    // Siblings without a check mark stay out of the group: rows marked 1, 2 and 0 make a group of
    // two. The object itself is among the members, since it is a child of the list too.
    if (markOf(sibling, kCheckKey) > 0) members.push_back(gtk_widget_get_accessible(sibling));
  }
  g_list_free(siblings);
  AtkRelation* group = atk_relation_new(members.data(), static_cast<gint>(members.size()),
                                        ATK_RELATION_MEMBER_OF);
  atk_relation_set_add(relations, group);
  g_object_unref(group);
  return relations;
}

// Null means that no function was set and the container reports its children in GTK's way. The
// pointer is borrowed from the widget's data and ends when setExposedChildren replaces or clears
// it.
const Children* exposedChildrenOf(GtkWidget* container) {
  return container ? static_cast<const Children*>(
                         g_object_get_data(G_OBJECT(container), kChildrenKey))
                   : nullptr;
}

// ---- labels ----

AtkObjectClass* labelParent = nullptr;

// An icon gets an empty name, because its text is a private code point that means nothing when
// read out. In other labels just the glyphs go: a glyph, a blank and "Close" become "Close".
const gchar* labelName(AtkObject* object) {
  if (flag(widgetOf(object), kIconKey)) return "";
  const gchar* name = labelParent->get_name(object);
  if (name == nullptr || !hasGlyph(name)) return name;
  return remember(object, withoutGlyphs(name));
}

AtkRole labelRole(AtkObject* object) {
  if (flag(widgetOf(object), kIconKey)) return ATK_ROLE_IMAGE;
  return labelParent->get_role(object);
}

AtkStateSet* labelStates(AtkObject* object) {
  AtkStateSet* states = labelParent->ref_state_set(object);
  if (states != nullptr && flag(widgetOf(object), kIconKey)) {
    // Without these two states a client takes the icon for something not on screen, although the
    // widget is still drawn.
    atk_state_set_remove_state(states, ATK_STATE_VISIBLE);
    atk_state_set_remove_state(states, ATK_STATE_SHOWING);
  }
  return states;
}

// The static makes the registration happen once, as a type name can be registered only once. The
// subclass adds no fields, so it uses the sizes of GTK's own structs. The class starts as a copy
// of its parent, and slots not set here keep GTK's behaviour.
GType labelType() {
  static GType type = g_type_register_static_simple(
      GTK_TYPE_LABEL_ACCESSIBLE, "PlatformUiLabelAccessible", sizeof(GtkLabelAccessibleClass),
      [](gpointer klass, gpointer) {
        // The overrides chain up through this pointer. Class initialisation runs before the first
        // instance exists, so no override can meet it as null.
        labelParent = ATK_OBJECT_CLASS(g_type_class_peek_parent(klass));
        auto* atk = ATK_OBJECT_CLASS(klass);
        atk->get_name = labelName;
        atk->get_role = labelRole;
        atk->ref_state_set = labelStates;
      },
      sizeof(GtkLabelAccessible), nullptr, GTypeFlags(0));
  return type;
}

// ---- buttons ----

AtkObjectClass* buttonParent = nullptr;

// GTK's own answer serves as the last resort, after a set name, the shown text and the tooltip.
const gchar* buttonName(AtkObject* object) {
  return controlName(object, buttonParent->get_name(object));
}

AtkStateSet* buttonStates(AtkObject* object) {
  AtkStateSet* states = buttonParent->ref_state_set(object);
  if (states != nullptr) addMarkedStates(widgetOf(object), states);
  return states;
}

AtkRelationSet* buttonRelations(AtkObject* object) {
  return withChoiceGroup(object, buttonParent->ref_relation_set(object));
}

// The key binding set on the widget (setKeyBinding), or null.
const gchar* keyBindingOf(AtkAction* action) {
  GtkWidget* widget = widgetOf(ATK_OBJECT(action));
  return widget ? static_cast<const gchar*>(g_object_get_data(G_OBJECT(widget), kKeyBindingKey))
                : nullptr;
}

// A copy of GTK's action table for buttons, made when the interface is initialised. It is all null
// until then, and GTK may leave a slot empty, hence the test before get_keybinding is called.
AtkActionIface buttonParentActions;

// The binding set by a view belongs to action 0; other indexes, and buttons without a binding, get
// GTK's answer.
const gchar* buttonKeyBinding(AtkAction* action, gint index) {
  if (const gchar* binding = keyBindingOf(action); binding != nullptr && index == 0) {
    return binding;
  }
  return buttonParentActions.get_keybinding ? buttonParentActions.get_keybinding(action, index)
                                            : nullptr;
}

GType buttonType() {
  static GType type = [] {
    GType registered = g_type_register_static_simple(
        GTK_TYPE_BUTTON_ACCESSIBLE, "PlatformUiButtonAccessible", sizeof(GtkButtonAccessibleClass),
        [](gpointer klass, gpointer) {
          buttonParent = ATK_OBJECT_CLASS(g_type_class_peek_parent(klass));
          ATK_OBJECT_CLASS(klass)->get_name = buttonName;
          ATK_OBJECT_CLASS(klass)->ref_state_set = buttonStates;
          ATK_OBJECT_CLASS(klass)->ref_relation_set = buttonRelations;
        },
        sizeof(GtkButtonAccessible), nullptr, GTypeFlags(0));
    // GTK's button actions, with the key binding a view sets in front of GTK's mnemonic.
    static const GInterfaceInfo action = {
        [](gpointer iface, gpointer) {
          auto* actions = static_cast<AtkActionIface*>(iface);
          // Taking a reference creates the class if it does not exist yet; without the class there
          // would be no action table to look up.
          gpointer parentClass = g_type_class_ref(GTK_TYPE_BUTTON_ACCESSIBLE);
          const auto* parent =
              static_cast<const AtkActionIface*>(g_type_interface_peek(parentClass, ATK_TYPE_ACTION));
          if (parent != nullptr) {
            buttonParentActions = *parent;
            // The header holds the type ids of this interface and of the class that implements it.
            // Copying the whole table would overwrite them with those of GTK's class, so they are
            // saved and put back.
            const GTypeInterface header = actions->parent;
            *actions = *parent;
            actions->parent = header;
          }
          actions->get_keybinding = buttonKeyBinding;
        },
        nullptr, nullptr};
    // Added inside the static's initialiser, so no caller can get the type before it has its
    // actions.
    g_type_add_interface_static(registered, ATK_TYPE_ACTION, &action);
    return registered;
  }();
  return type;
}

// ---- event boxes: views that act as buttons, and the navigator's route views ----

AtkObjectClass* eventBoxParent = nullptr;

// The role decides whether an event box is named after its content. A box with another role, such
// as one that holds a whole page, keeps the inherited name instead of the first text found
// somewhere inside it.
bool actsAsControl(AtkObject* object) {
  switch (atk_object_get_role(object)) {
    case ATK_ROLE_PUSH_BUTTON:
    case ATK_ROLE_RADIO_BUTTON:
    case ATK_ROLE_CHECK_BOX:
    case ATK_ROLE_TOGGLE_BUTTON:
    case ATK_ROLE_LIST_ITEM:
    case ATK_ROLE_MENU_ITEM:
      return true;
    default:
      return false;
  }
}

const gchar* eventBoxName(AtkObject* object) {
  const gchar* inherited = eventBoxParent->get_name(object);
  return actsAsControl(object) ? controlName(object, inherited) : inherited;
}

AtkStateSet* eventBoxStates(AtkObject* object) {
  AtkStateSet* states = eventBoxParent->ref_state_set(object);
  if (states != nullptr) addMarkedStates(widgetOf(object), states);
  return states;
}

AtkRelationSet* eventBoxRelations(AtkObject* object) {
  return withChoiceGroup(object, eventBoxParent->ref_relation_set(object));
}

// Has to agree with overlayChild, or a client that goes from child to parent and back lands on
// another view. With A and C exposed out of A, B and C, C has index 1 and B has -1.
gint eventBoxIndex(AtkObject* object) {
  GtkWidget* widget = widgetOf(object);
  GtkWidget* parent = widget ? gtk_widget_get_parent(widget) : nullptr;
  if (const Children* children = exposedChildrenOf(parent)) {
    const std::vector<GtkWidget*> exposed = (*children)();
    auto it = std::find(exposed.begin(), exposed.end(), widget);
    return it == exposed.end() ? -1 : static_cast<gint>(it - exposed.begin());
  }
  return eventBoxParent->get_index_in_parent(object);
}

const Action* tapOf(AtkAction* action) {
  GtkWidget* widget = widgetOf(ATK_OBJECT(action));
  return widget ? static_cast<const Action*>(g_object_get_data(G_OBJECT(widget), kTapKey))
                : nullptr;
}

// Each event box accessible has the action interface, but one without a tap reports zero actions
// and so does not look clickable.
gint tapActions(AtkAction* action) { return tapOf(action) ? 1 : 0; }

gboolean doTap(AtkAction* action, gint index) {
  const Action* tap = tapOf(action);
  GtkWidget* widget = widgetOf(ATK_OBJECT(action));
  // tapOf yields null when the widget is gone, so testing `tap` first keeps a null widget away
  // from the GTK calls. Sensitivity takes the ancestors into account; visibility is the widget's
  // own flag.
  if (index != 0 || tap == nullptr || !gtk_widget_is_sensitive(widget) ||
      !gtk_widget_get_visible(widget)) {
    return FALSE;
  }
  Action copy = *tap;  // the tap may destroy the view, and its action with it
  copy();
  return TRUE;
}

const gchar* tapName(AtkAction* action, gint index) {
  return index == 0 && tapOf(action) ? "click" : nullptr;
}

const gchar* tapKeyBinding(AtkAction* action, gint index) {
  return index == 0 && tapOf(action) ? keyBindingOf(action) : nullptr;
}

GType eventBoxType() {
  static GType type = [] {
    GType registered = g_type_register_static_simple(
        GTK_TYPE_CONTAINER_ACCESSIBLE, "PlatformUiEventBoxAccessible",
        sizeof(GtkContainerAccessibleClass),
        [](gpointer klass, gpointer) {
          eventBoxParent = ATK_OBJECT_CLASS(g_type_class_peek_parent(klass));
          auto* atk = ATK_OBJECT_CLASS(klass);
          atk->get_name = eventBoxName;
          atk->ref_state_set = eventBoxStates;
          atk->ref_relation_set = eventBoxRelations;
          atk->get_index_in_parent = eventBoxIndex;
        },
        sizeof(GtkContainerAccessible), nullptr, GTypeFlags(0));
    // GTK's container accessible has no actions of its own, so unlike for buttons there is no
    // table to copy and the slots are filled directly.
    static const GInterfaceInfo action = {
        [](gpointer iface, gpointer) {
          auto* actions = static_cast<AtkActionIface*>(iface);
          actions->get_n_actions = tapActions;
          actions->do_action = doTap;
          actions->get_name = tapName;
          actions->get_keybinding = tapKeyBinding;
        },
        nullptr, nullptr};
    g_type_add_interface_static(registered, ATK_TYPE_ACTION, &action);
    return registered;
  }();
  return type;
}

// ---- boxes: dialog surfaces ----

AtkObjectClass* boxParent = nullptr;

const gchar* boxName(AtkObject* object) {
  const gchar* inherited = boxParent->get_name(object);
  GtkWidget* widget = widgetOf(object);
  // A name given to the dialog wins over its title. The flag is false for a null widget, so the
  // title search starts from a real one.
  if (!flag(widget, kDialogKey) || (inherited && !saysNothing(inherited))) return inherited;
  GtkWidget* title = dialogTitle(widget);
  if (title == nullptr) return inherited;
  return remember(object, withoutGlyphs(gtk_label_get_text(GTK_LABEL(title))));
}

// The modal state comes from the dialog mark alone; it tells clients to keep to this box, and does
// not itself block input elsewhere.
AtkStateSet* boxStates(AtkObject* object) {
  AtkStateSet* states = boxParent->ref_state_set(object);
  if (states == nullptr) return states;
  if (flag(widgetOf(object), kDialogKey)) atk_state_set_add_state(states, ATK_STATE_MODAL);
  addMarkedStates(widgetOf(object), states);
  return states;
}

AtkRelationSet* boxRelations(AtkObject* object) {
  AtkRelationSet* relations = boxParent->ref_relation_set(object);
  GtkWidget* widget = widgetOf(object);
  // A label relation that is already there is kept, so the title does not become a second label
  // beside it.
  if (relations == nullptr || !flag(widget, kDialogKey) ||
      atk_relation_set_contains(relations, ATK_RELATION_LABELLED_BY)) {
    return relations;
  }
  if (GtkWidget* title = dialogTitle(widget)) {
    atk_relation_set_add_relation_by_type(relations, ATK_RELATION_LABELLED_BY,
                                          gtk_widget_get_accessible(title));
  }
  return relations;
}

GType boxType() {
  static GType type = g_type_register_static_simple(
      GTK_TYPE_CONTAINER_ACCESSIBLE, "PlatformUiBoxAccessible", sizeof(GtkContainerAccessibleClass),
      [](gpointer klass, gpointer) {
        boxParent = ATK_OBJECT_CLASS(g_type_class_peek_parent(klass));
        auto* atk = ATK_OBJECT_CLASS(klass);
        atk->get_name = boxName;
        atk->ref_state_set = boxStates;
        atk->ref_relation_set = boxRelations;
      },
      sizeof(GtkContainerAccessible), nullptr, GTypeFlags(0));
  return type;
}

// ---- overlays: the navigator ----

AtkObjectClass* overlayParent = nullptr;
// The same parent class as overlayParent, seen as its GTK type: add_gtk and remove_gtk are not
// part of AtkObjectClass.
GtkContainerAccessibleClass* overlayContainerParent = nullptr;

// The function runs again on each query, so the count and overlayChild follow the same current
// list without a cache to keep up to date.
gint overlayChildren(AtkObject* object) {
  if (const Children* children = exposedChildrenOf(widgetOf(object))) {
    return static_cast<gint>((*children)().size());
  }
  return overlayParent->get_n_children(object);
}

AtkObject* overlayChild(AtkObject* object, gint index) {
  if (const Children* children = exposedChildrenOf(widgetOf(object))) {
    const std::vector<GtkWidget*> exposed = (*children)();
    // With two exposed children, indexes 0 and 1 are valid; -1 and 2 yield null. The sign is
    // tested before the cast, which would turn -1 into a huge number.
    if (index < 0 || static_cast<size_t>(index) >= exposed.size()) return nullptr;
    // ref_child must give its caller a reference, while gtk_widget_get_accessible lends one, hence
    // the g_object_ref.
    AtkObject* child = gtk_widget_get_accessible(exposed[static_cast<size_t>(index)]);
    return child ? ATK_OBJECT(g_object_ref(child)) : nullptr;
  }
  return overlayParent->ref_child(object, index);
}

// A container that exposes some of its children announces their changes itself.
gint overlayAdded(GtkContainer* container, GtkWidget* widget, gpointer data) {
  // GTK would announce the child at its position among all the container's children, which need
  // not be the index that overlayChild answers to. exposedChildrenChanged sends the matching
  // signal instead.
  if (exposedChildrenOf(GTK_WIDGET(container))) return 1;
  return overlayContainerParent->add_gtk ? overlayContainerParent->add_gtk(container, widget, data)
                                         : 1;
}

gint overlayRemoved(GtkContainer* container, GtkWidget* widget, gpointer data) {
  if (exposedChildrenOf(GTK_WIDGET(container))) return 1;
  return overlayContainerParent->remove_gtk
             ? overlayContainerParent->remove_gtk(container, widget, data)
             : 1;
}

GType overlayType() {
  static GType type = g_type_register_static_simple(
      GTK_TYPE_CONTAINER_ACCESSIBLE, "PlatformUiOverlayAccessible",
      sizeof(GtkContainerAccessibleClass),
      [](gpointer klass, gpointer) {
        overlayParent = ATK_OBJECT_CLASS(g_type_class_peek_parent(klass));
        overlayContainerParent =
            static_cast<GtkContainerAccessibleClass*>(g_type_class_peek_parent(klass));
        auto* atk = ATK_OBJECT_CLASS(klass);
        atk->get_n_children = overlayChildren;
        atk->ref_child = overlayChild;
        auto* container = static_cast<GtkContainerAccessibleClass*>(klass);
        container->add_gtk = overlayAdded;
        container->remove_gtk = overlayRemoved;
      },
      sizeof(GtkContainerAccessible), nullptr, GTypeFlags(0));
  return type;
}

// ---- viewports ----

// GTK tells a viewport's showing state by its own scroll offset, as if it lay inside itself: a
// page scrolled down further than the viewport is high reports its viewport, and with it all of
// the page, as not showing. A viewport shows where it is mapped.
AtkObjectClass* viewportParent = nullptr;

AtkStateSet* viewportStates(AtkObject* object) {
  AtkStateSet* states = viewportParent->ref_state_set(object);
  GtkWidget* widget = widgetOf(object);
  // The state is only ever added: an unmapped or invisible viewport keeps the answer GTK gave.
  if (states != nullptr && widget != nullptr && gtk_widget_get_mapped(widget) &&
      atk_state_set_contains_state(states, ATK_STATE_VISIBLE)) {
    atk_state_set_add_state(states, ATK_STATE_SHOWING);
  }
  return states;
}

GType viewportType() {
  static GType type = g_type_register_static_simple(
      GTK_TYPE_CONTAINER_ACCESSIBLE, "PlatformUiViewportAccessible",
      sizeof(GtkContainerAccessibleClass),
      [](gpointer klass, gpointer) {
        viewportParent = ATK_OBJECT_CLASS(g_type_class_peek_parent(klass));
        ATK_OBJECT_CLASS(klass)->ref_state_set = viewportStates;
      },
      sizeof(GtkContainerAccessible), nullptr, GTypeFlags(0));
  return type;
}

// The GType gtkmm makes its widgets of `Widget` with.
template <class Widget>
GType gtkmmTypeOf() {
  // gtkmm registers its own subtype of a GTK widget when it first needs it, so a throwaway widget
  // is made to read the type from. GTK must be initialised by then.
  auto* probe = new Widget();
  const GType type = G_OBJECT_TYPE(probe->gobj());
  delete probe;
  return type;
}

// GTK accepts only an accessible type derived from the one the widget class already has, which is
// why each subclass here builds on GTK's accessible for its widget.
void use(GType widgetType, GType accessibleType) {
  // The class stays (a reference kept for the process).
  gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(g_type_class_ref(widgetType)),
                                       accessibleType);
}

}  // namespace

// True for null, "", blanks and glyphs in any mix: a glyph followed by a blank says nothing, "OK"
// does.
bool saysNothing(const char* text) {
  if (text == nullptr) return true;
  for (const char* p = text; *p != '\0'; p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    if (!g_unichar_isspace(c) && !isGlyph(c)) return false;
  }
  return true;
}

// Traced for a glyph, an en space and "Save all ": the glyph is dropped, the en space too because
// `out` is still empty, then "Save all" sets keptEnd to 8. The last blank makes `out` 9 bytes long
// and the resize cuts it off again. Blanks on both sides of a glyph within the text both stay.
std::string withoutGlyphs(const char* text) {
  std::string out;
  if (text == nullptr) return out;
  // Kept from the first to the last character that is neither a glyph nor a blank (the en space
  // after a glyph is one).
  size_t keptEnd = 0;
  for (const char* p = text; *p != '\0';) {
    const char* next = g_utf8_next_char(p);
    const gunichar c = g_utf8_get_char(p);
    if (!isGlyph(c) && (!out.empty() || !g_unichar_isspace(c))) {
      out.append(p, static_cast<size_t>(next - p));
      if (!g_unichar_isspace(c)) keptEnd = out.size();
    }
    p = next;
  }
  out.resize(keptEnd);
  return out;
}

// The setters below all call this, so the first mark also installs the types. Later calls return
// at once. Widgets whose accessibles are asked for earlier do not gain the new behaviour, so a
// program without early marks has to call it itself.
void install() {
  static bool done = false;
  if (done) return;
  done = true;
  use(gtkmmTypeOf<Gtk::Label>(), labelType());
  use(gtkmmTypeOf<Gtk::Button>(), buttonType());
  use(gtkmmTypeOf<Gtk::EventBox>(), eventBoxType());
  use(gtkmmTypeOf<Gtk::Box>(), boxType());
  use(gtkmmTypeOf<Gtk::Overlay>(), overlayType());
  // The viewports GTK puts around scrolled content are its own, not gtkmm's.
  use(GTK_TYPE_VIEWPORT, viewportType());
}

void markIcon(GtkWidget* widget) {
  install();
  g_object_set_data(G_OBJECT(widget), kIconKey, GINT_TO_POINTER(1));
}

void markDialog(GtkWidget* widget) {
  install();
  g_object_set_data(G_OBJECT(widget), kDialogKey, GINT_TO_POINTER(1));
}

// Finds the outermost marked widget in depth-first order, `widget` itself included. Visibility is
// not looked at, so a hidden dialog is found too; a null `widget` yields null.
GtkWidget* dialogIn(GtkWidget* widget) {
  GtkWidget* found = nullptr;
  std::function<void(GtkWidget*)> visit = [&](GtkWidget* w) {
    if (found != nullptr) return;
    if (flag(w, kDialogKey)) {
      found = w;
      return;
    }
    if (!GTK_IS_CONTAINER(w)) return;
    GList* children = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* item = children; item != nullptr && found == nullptr; item = item->next) {
      visit(GTK_WIDGET(item->data));
    }
    g_list_free(children);
  };
  if (widget != nullptr) visit(widget);
  return found;
}

void setTapAction(GtkWidget* widget, std::function<void()> action) {
  install();
  // An empty function takes the action away: setting the data to null deletes the stored one, and
  // tapActions then reports 0.
  if (!action) {
    g_object_set_data(G_OBJECT(widget), kTapKey, nullptr);
    return;
  }
  // The widget owns this heap copy. It is deleted when another action replaces it or when the
  // widget is finalised.
  g_object_set_data_full(G_OBJECT(widget), kTapKey, new Action(std::move(action)),
                         [](gpointer data) { delete static_cast<Action*>(data); });
}

// An empty accelerator removes the binding, and a button then reports GTK's mnemonic again. The
// text is passed on to clients as given and does not make the key work.
void setKeyBinding(GtkWidget* widget, const std::string& accelerator) {
  install();
  g_object_set_data_full(G_OBJECT(widget), kKeyBindingKey,
                         accelerator.empty() ? nullptr : g_strdup(accelerator.c_str()), g_free);
}

// eventBoxIndex looks up the function on the direct GTK parent, so the exposed widgets should be
// direct children of `container`. The function runs on every query and must return widgets that
// are still alive.
void setExposedChildren(GtkWidget* container, std::function<std::vector<GtkWidget*>()> children) {
  install();
  if (!children) {
    g_object_set_data(G_OBJECT(container), kChildrenKey, nullptr);
    return;
  }
  g_object_set_data_full(G_OBJECT(container), kChildrenKey, new Children(std::move(children)),
                         [](gpointer data) { delete static_cast<Children*>(data); });
}

// The widgets in `before` must still exist, as their accessibles are sent with the signals.
// Children in both lists cause no signal, even when their order changed.
void exposedChildrenChanged(GtkWidget* container, const std::vector<GtkWidget*>& before,
                            const std::vector<GtkWidget*>& after) {
  if (before == after) return;
  AtkObject* parent = gtk_widget_get_accessible(container);
  if (parent == nullptr) return;
  // Removals go from back to front so that each index still fits the list a client has at that
  // point. From A, B, C to B, D: C goes at 2, A at 0, then D comes at 1, which leaves B, D.
  for (size_t i = before.size(); i-- > 0;) {
    if (std::find(after.begin(), after.end(), before[i]) != after.end()) continue;
    if (AtkObject* child = gtk_widget_get_accessible(before[i])) {
      // The signal reads a guint from the variable arguments, so the size_t index has to be cast.
      g_signal_emit_by_name(parent, "children-changed::remove", static_cast<guint>(i), child);
    }
  }
  for (size_t i = 0; i < after.size(); ++i) {
    if (std::find(before.begin(), before.end(), after[i]) != before.end()) continue;
    if (AtkObject* child = gtk_widget_get_accessible(after[i])) {
      g_signal_emit_by_name(parent, "children-changed::add", static_cast<guint>(i), child);
    }
  }
}

// withChoiceGroup looks no further than the direct parent, so the mark belongs on the container
// that holds the choices themselves.
void markChoiceList(GtkWidget* list) {
  install();
  g_object_set_data(G_OBJECT(list), kChoiceListKey, GINT_TO_POINTER(1));
}

void setMark(GtkWidget* widget, Mark mark, int value) {
  install();
  const char* key = mark == Mark::selection ? kSelectionKey
                    : mark == Mark::check     ? kCheckKey
                                              : kBusyKey;
  const int before = markOf(widget, key);
  // Stored before the notification, so that a client which asks for the states in response sees
  // the new value.
  g_object_set_data(G_OBJECT(widget), key, GINT_TO_POINTER(value));
  // Only crossing from at most 1 to above 1, or back, changes the announced state. Going from 1 to
  // 2 is announced as checked; going from 0 to 1 makes the widget checkable without a signal.
  if ((before > 1) == (value > 1)) return;
  if (AtkObject* accessible = gtk_widget_get_accessible(widget)) {
    const AtkStateType state = mark == Mark::selection ? ATK_STATE_SELECTED
                               : mark == Mark::check   ? ATK_STATE_CHECKED
                                                       : ATK_STATE_BUSY;
    atk_object_notify_state_change(accessible, state, value > 1);
  }
}

}  // namespace platform::ui::accessibility
