#include <libsecret/secret.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/main_loop.h"
#include "platform/secret_keyring.h"

// A Secret Service client that never lets the keyring show a prompt: libsecret hands every
// prompt the service asks for (an unlock, say) to these functions, which dismiss it at once
// and answer with an error, so the call fails instead of waiting for the user.
struct QxQuietService {
  SecretService parent;
};
struct QxQuietServiceClass {
  SecretServiceClass parent_class;
};

G_DEFINE_TYPE(QxQuietService, qx_quiet_service, SECRET_TYPE_SERVICE)

namespace {

void dismiss(SecretPrompt* prompt) {
  g_dbus_proxy_call(G_DBUS_PROXY(prompt), "Dismiss", nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                    nullptr, nullptr, nullptr);
}

void set_refusal(GError** error) {
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED,
                      "the keyring asked for a prompt, which is never shown");
}

GVariant* refuse_prompt_sync(SecretService*, SecretPrompt* prompt, GCancellable*,
                             const GVariantType*, GError** error) {
  dismiss(prompt);
  set_refusal(error);
  return nullptr;
}

void refuse_prompt_async(SecretService* self, SecretPrompt* prompt, const GVariantType*,
                         GCancellable* cancellable, GAsyncReadyCallback callback,
                         gpointer user_data) {
  dismiss(prompt);
  GTask* task = g_task_new(self, cancellable, callback, user_data);
  GError* error = nullptr;
  set_refusal(&error);
  g_task_return_error(task, error);
  g_object_unref(task);
}

GVariant* refuse_prompt_finish(SecretService*, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

}  // namespace

static void qx_quiet_service_init(QxQuietService*) {}

static void qx_quiet_service_class_init(QxQuietServiceClass* klass) {
  SecretServiceClass* service = SECRET_SERVICE_CLASS(klass);
  service->prompt_sync = refuse_prompt_sync;
  service->prompt_async = refuse_prompt_async;
  service->prompt_finish = refuse_prompt_finish;
}

namespace qx::platform {
namespace {

// One schema for every item of the application; the item name tells them apart.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "app.quillmar.SchoolDesktop.Secret",
      SECRET_SCHEMA_NONE,
      {{"item", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  return &s;
}

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using Object = std::unique_ptr<T, ObjectUnref>;

struct ListFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using ObjectList = std::unique_ptr<GList, ListFree>;

struct TableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, TableUnref>;

struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using Value = std::unique_ptr<SecretValue, ValueUnref>;

// Runs libsecret's asynchronous calls on a main context of this thread's own, so that nothing
// else is dispatched while they are awaited, and a timer on that context cancels whatever is
// still in flight once the wait has run out. Objects made through it are released before it.
class PrivateLoop {
 public:
  explicit PrivateLoop(std::chrono::milliseconds wait)
      : context_(g_main_context_new()), cancellable_(g_cancellable_new()) {
    g_main_context_push_thread_default(context_);
    timer_ = g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(wait.count(), 0)));
    g_source_set_callback(timer_, &PrivateLoop::expire, cancellable_, nullptr);
    g_source_attach(timer_, context_);
  }
  PrivateLoop(const PrivateLoop&) = delete;
  PrivateLoop& operator=(const PrivateLoop&) = delete;
  ~PrivateLoop() {
    g_source_destroy(timer_);
    g_source_unref(timer_);
    // Clean-up that released objects queued here (signal subscriptions) runs before it goes.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
    g_object_unref(cancellable_);
  }

  GCancellable* cancellable() const { return cancellable_; }

  // Starts a call with the completion callback and its data, and returns its result once it
  // has arrived; a cancelled call arrives too, with its error.
  template <class Start>
  Object<GAsyncResult> await(Start start) {
    GAsyncResult* result = nullptr;
    start(&PrivateLoop::arrived, &result);
    while (!result) g_main_context_iteration(context_, TRUE);
    return Object<GAsyncResult>(result);
  }

 private:
  static gboolean expire(gpointer cancellable) {
    g_cancellable_cancel(G_CANCELLABLE(cancellable));
    return G_SOURCE_REMOVE;
  }
  static void arrived(GObject*, GAsyncResult* result, gpointer slot) {
    *static_cast<GAsyncResult**>(slot) = G_ASYNC_RESULT(g_object_ref(result));
  }

  GMainContext* context_;
  GCancellable* cancellable_;
  GSource* timer_ = nullptr;
};

// True when the call succeeded; frees the error otherwise.
bool succeeded(GError* error) {
  if (!error) return true;
  g_error_free(error);
  return false;
}

Object<SecretService> open_service(PrivateLoop& loop) {
  auto result = loop.await([&](GAsyncReadyCallback done, gpointer slot) {
    secret_service_open(qx_quiet_service_get_type(), nullptr,
                        static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION |
                                                        SECRET_SERVICE_LOAD_COLLECTIONS),
                        loop.cancellable(), done, slot);
  });
  GError* error = nullptr;
  Object<SecretService> service(secret_service_open_finish(result.get(), &error));
  if (!succeeded(error)) return nullptr;
  return service;
}

Attributes attributes_for(std::string_view item) {
  const std::string name(item);
  return Attributes(secret_attributes_build(schema(), "item", name.c_str(), nullptr));
}

bool every_collection_unlocked(SecretService* service) {
  ObjectList collections(secret_service_get_collections(service));
  for (GList* c = collections.get(); c; c = c->next)
    if (secret_collection_get_locked(SECRET_COLLECTION(c->data))) return false;
  return true;
}

// The item added first: the earliest creation time, then the object path in numbering order.
SecretItem* oldest(GList* items) {
  const auto earlier = [](SecretItem* a, SecretItem* b) {
    const std::string_view pa = g_dbus_proxy_get_object_path(G_DBUS_PROXY(a));
    const std::string_view pb = g_dbus_proxy_get_object_path(G_DBUS_PROXY(b));
    const auto ca = secret_item_get_created(a), cb = secret_item_get_created(b);
    if (ca != cb) return ca < cb;
    if (pa.size() != pb.size()) return pa.size() < pb.size();
    return pa < pb;
  };
  SecretItem* best = SECRET_ITEM(items->data);
  for (GList* i = items->next; i; i = i->next)
    if (earlier(SECRET_ITEM(i->data), best)) best = SECRET_ITEM(i->data);
  return best;
}

}  // namespace

KeyringLookup keyring_find(std::string_view item, std::chrono::milliseconds wait) {
  KeyringLookup answer;
  if (on_main_thread()) return answer;
  PrivateLoop loop(wait);
  auto service = open_service(loop);
  if (!service) return answer;
  auto attributes = attributes_for(item);
  // Locked items are listed too (and their secrets left alone): a key behind a locked
  // collection must read as unavailable, never as missing.
  auto result = loop.await([&](GAsyncReadyCallback done, gpointer slot) {
    secret_service_search(
        service.get(), schema(), attributes.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
        loop.cancellable(), done, slot);
  });
  GError* error = nullptr;
  ObjectList items(secret_service_search_finish(service.get(), result.get(), &error));
  if (!succeeded(error)) return answer;
  if (!items) {
    if (every_collection_unlocked(service.get())) answer.state = KeyringState::kMissing;
    return answer;
  }
  SecretItem* chosen = oldest(items.get());
  if (secret_item_get_locked(chosen)) return answer;
  Value value(secret_item_get_secret(chosen));
  if (!value) return answer;
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  answer.secret.assign(bytes, length);
  answer.state = KeyringState::kFound;
  return answer;
}

bool keyring_add(std::string_view item, std::string_view label, std::string_view secret,
                 std::chrono::milliseconds wait) {
  if (on_main_thread()) return false;
  PrivateLoop loop(wait);
  auto service = open_service(loop);
  if (!service) return false;
  auto found = loop.await([&](GAsyncReadyCallback done, gpointer slot) {
    secret_collection_for_alias(service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                loop.cancellable(), done, slot);
  });
  GError* error = nullptr;
  Object<SecretCollection> collection(secret_collection_for_alias_finish(found.get(), &error));
  if (!succeeded(error) || !collection || secret_collection_get_locked(collection.get()))
    return false;

  auto attributes = attributes_for(item);
  const std::string text(label);
  Value value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  // Never SECRET_ITEM_CREATE_REPLACE: an item already there stays as it is.
  auto created = loop.await([&](GAsyncReadyCallback done, gpointer slot) {
    secret_item_create(collection.get(), schema(), attributes.get(), text.c_str(), value.get(),
                       SECRET_ITEM_CREATE_NONE, loop.cancellable(), done, slot);
  });
  Object<SecretItem> added(secret_item_create_finish(created.get(), &error));
  return succeeded(error) && added;
}

}  // namespace qx::platform
