#include "platform/gtk_dialogs.h"

#include <functional>
#include <future>
#include <memory>
#include <utility>

#include "platform/gtk_framework.h"
#include "platform/gtk_window.h"

namespace vr {
namespace {

// One dialog's answer on its way to the thread that waits for it. The first
// answer counts: a response, or the dialog going away without one.
template <typename T>
struct Pending {
  std::promise<T> promise;
  std::function<T(int response)> read;
  T dismissed;
  bool answered = false;

  void answer(T value) {
    if (answered) return;
    answered = true;
    promise.set_value(std::move(value));
  }

  static void on_response(GtkDialog* dialog, int response, gpointer self) {
    auto* pending = static_cast<Pending*>(self);
    pending->answer(pending->read(response));
    gtk_widget_destroy(GTK_WIDGET(dialog));
  }
  static void on_destroy(GtkWidget*, gpointer self) {
    auto* pending = static_cast<Pending*>(self);
    pending->answer(pending->dismissed);
    delete pending;
  }
};

// Builds the dialog on the main thread with `make` and waits for its answer;
// `dismissed` when the main loop can no longer show it.
template <typename T>
T show_and_wait(MainThread& main, std::function<GtkWidget*()> make, std::function<T(GtkWidget*, int)> read,
                T dismissed) {
  if (main.is_main_thread()) return dismissed;
  // Until the dialog exists the posted work owns the pending answer: work
  // dropped unrun frees it, and the future reports a broken promise.
  struct Owner {
    Pending<T>* pending = nullptr;
    ~Owner() { delete pending; }
  };
  auto owner = std::make_shared<Owner>();
  owner->pending = new Pending<T>{{}, {}, dismissed};
  std::future<T> future = owner->pending->promise.get_future();
  main.post([owner, make = std::move(make), read = std::move(read)]() mutable {
    GtkWidget* dialog = make();
    // From here GTK owns it: freed when the dialog is destroyed.
    Pending<T>* pending = std::exchange(owner->pending, nullptr);
    pending->read = [dialog, read = std::move(read)](int response) { return read(dialog, response); };
    g_signal_connect(dialog, "response", G_CALLBACK(Pending<T>::on_response), pending);
    g_signal_connect(dialog, "destroy", G_CALLBACK(Pending<T>::on_destroy), pending);
    gtk_window_present(GTK_WINDOW(dialog));
  });
  try {
    return future.get();
  } catch (const std::future_error&) {
    return dismissed;
  }
}

}  // namespace

GtkWindow* GtkDialogs::parent() {
  auto main = std::dynamic_pointer_cast<GtkWebWindow>(framework_.window("main"));
  return main && main->alive() ? main->gtk_window() : nullptr;
}

bool GtkDialogs::ask(const MessageDialog& spec) {
  auto make = [this, spec] {
    GtkWidget* dialog =
        gtk_message_dialog_new(parent(), GTK_DIALOG_DESTROY_WITH_PARENT,
                               spec.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO,
                               GTK_BUTTONS_NONE, "%s", spec.text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), spec.title.c_str());
    // The text wraps between words, and inside a word wider than its line
    // (a long folder name, a path): a word left whole would make the
    // dialog at least as wide as itself, wider than the monitor's work
    // area, which then bounds the dialog as GTK sizes it. No hyphen is
    // added where a word breaks: a name or path shows only its own
    // characters.
    PangoAttrList* attributes = pango_attr_list_new();
    pango_attr_list_insert(attributes, pango_attr_insert_hyphens_new(FALSE));
    GList* labels =
        gtk_container_get_children(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))));
    for (GList* l = labels; l; l = l->next) {
      if (!GTK_IS_LABEL(l->data)) continue;
      gtk_label_set_line_wrap_mode(GTK_LABEL(l->data), PANGO_WRAP_WORD_CHAR);
      gtk_label_set_attributes(GTK_LABEL(l->data), attributes);
    }
    g_list_free(labels);
    pango_attr_list_unref(attributes);
    int id = 1;
    for (const std::string& label : spec.buttons) {
      GtkWidget* button = gtk_dialog_add_button(GTK_DIALOG(dialog), label.c_str(), id++);
      gtk_button_set_use_underline(GTK_BUTTON(button), FALSE);
    }
    // Return activates the focused button when it can be a default one, as
    // every button can: that button is focused as well as the default.
    if (spec.default_button && *spec.default_button < spec.buttons.size()) {
      const int response = static_cast<int>(*spec.default_button) + 1;
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), response);
      if (GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response))
        gtk_widget_grab_focus(button);
    }
    return dialog;
  };
  return show_and_wait<bool>(framework_.main_thread(), make, [](GtkWidget*, int response) { return response == 1; },
                             false);
}

std::optional<std::string> GtkDialogs::pick_folder(const std::string& title) {
  auto make = [this, title] {
    return gtk_file_chooser_dialog_new(title.c_str(), parent(), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                       GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  };
  auto read = [](GtkWidget* dialog, int response) -> std::optional<std::string> {
    if (response != GTK_RESPONSE_ACCEPT) return std::nullopt;
    // Nothing for a location that is not a local path.
    gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (!file) return std::nullopt;
    std::string path(file);
    g_free(file);
    return path;
  };
  return show_and_wait<std::optional<std::string>>(framework_.main_thread(), make, read, std::nullopt);
}

}  // namespace vr
