// dirfile: gives one of the directory readers a whole file and prints what it read.
//
//   dirfile contacts|calls|search|presence|iscomposing|html FILE
//   dirfile save-loop FILE SEED
//
// contacts, calls, search: per contact "id<TAB>display-name" (a call's line starts with
// "direction ended-reason initiated started ended<TAB>"), then per contact method
// "<TAB>type<TAB>uri<TAB>protocol<TAB>preferred(0|1)"; search prints "offset N" first.
// presence: "entity<TAB>status<TAB>open(0|1)<TAB>note". iscomposing: "active(0|1)<TAB>refresh
// <TAB>content-type". html: the plain text. A refused input: one line on standard error, exit 2.
// save-loop requests the list through a my-contacts file back end on FILE, then saves the
// lists of SEED and SEED+1 in turn until it is killed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dirfile_lists.h"
#include "kezimhtmltextmessage.h"
#include "kezimiscomposingmessage.h"
#include "kezmycontactsfilebackend.h"
#include "kezpbcontactgroup.h"
#include "kezpresencecontext.h"
#include "kezrecentcalls.h"

namespace
{

const char *or_empty(const gchar *s)
{
  return s ? s : "";
}

void print_contact(KezPbContact *contact, const std::string &prefix)
{
  gchar *id = NULL, *name = NULL;
  g_object_get(contact, "id", &id, "display-name", &name, NULL);
  printf("%s%s\t%s\n", prefix.c_str(), or_empty(id), or_empty(name));
  g_free(id);
  g_free(name);
  for (gint i = 0; i < kez_pb_contact_get_contact_methods_size(contact); i++) {
    KezContactMethod *m = kez_pb_contact_get_contact_method(contact, i);
    gchar *type = NULL, *uri = NULL, *protocol = NULL;
    gboolean preferred = FALSE;
    g_object_get(m, "type", &type, "uri", &uri, "protocol", &protocol, "preferred", &preferred,
                 NULL);
    printf("\t%s\t%s\t%s\t%d\n", or_empty(type), or_empty(uri), or_empty(protocol),
           preferred ? 1 : 0);
    g_free(type);
    g_free(uri);
    g_free(protocol);
    g_object_unref(m);
  }
}

void print_group(KezPbContactGroup *group)
{
  for (gint i = 0; i < kez_pb_contact_group_get_contacts_size(group); i++) {
    KezPbContact *c = kez_pb_contact_group_get_contact(group, i);
    print_contact(c, "");
    g_object_unref(c);
  }
  for (gint i = 0; i < kez_pb_contact_group_get_contact_groups_size(group); i++) {
    KezPbContactGroup *sub = kez_pb_contact_group_get_contact_group(group, i);
    print_group(sub);
    g_object_unref(sub);
  }
}

int refuse(const char *what)
{
  fprintf(stderr, "dirfile: %s\n", what);
  return 2;
}

[[noreturn]] void save_loop(const char *file, unsigned seed)
{
  KezMyContactsBackend *backend = KEZ_MY_CONTACTS_BACKEND(kez_my_contacts_file_backend_new(file));
  kez_my_contacts_backend_request_my_contacts(backend);
  KezPbContactGroup *lists[2] = {dirfile_list(seed), dirfile_list(seed + 1)};
  for (unsigned n = 0;; n++)
    kez_pb_contact_group_save_to_my_contacts_file(lists[n % 2], file);
}

} // namespace

int main(int argc, char **argv)
{
  if (argc == 4 && strcmp(argv[1], "save-loop") == 0)
    save_loop(argv[2], (unsigned)strtoul(argv[3], NULL, 10));
  if (argc != 3) {
    fprintf(stderr, "usage: dirfile contacts|calls|search|presence|iscomposing|html FILE\n"
                    "       dirfile save-loop FILE SEED\n");
    return 1;
  }
  const std::string mode = argv[1];
  gchar *text = NULL;
  gsize length = 0;
  GError *error = NULL;
  if (!g_file_get_contents(argv[2], &text, &length, &error)) {
    std::string why = error->message;
    g_error_free(error);
    return refuse(why.c_str());
  }
  if (length > G_MAXINT) {
    g_free(text);
    return refuse("the file is too large");
  }
  gint len = (gint)length;
  int status = 0;
  if (mode == "contacts" || mode == "search") {
    KezPbContactGroup *g = mode == "contacts"
                               ? kez_pb_contact_group_new_from_my_contacts_xml(text, len)
                               : kez_pb_contact_group_new_from_phonebook_result_xml(text, len);
    if (!g) {
      status = refuse("not a readable document");
    } else {
      if (mode == "search") {
        gint offset = 0;
        g_object_get(g, "offset", &offset, NULL);
        printf("offset %d\n", offset);
      }
      print_group(g);
      g_object_unref(g);
    }
  } else if (mode == "calls") {
    KezRecentCalls *calls = kez_recent_calls_new_from_recent_calls_xml(text, len, 128);
    if (!calls) {
      status = refuse("not a readable recent-calls document");
    } else {
      for (gint i = 0; i < kez_recent_calls_get_call_count(calls); i++) {
        KezConferenceStoryboard *sb = kez_recent_calls_get_call_storyboard(calls, i);
        KezPbContact *c = kez_recent_calls_get_call_contact(calls, i);
        gint direction = 0;
        g_object_get(sb, "direction", &direction, NULL);
        gchar *prefix = g_strdup_printf("%d %d %" G_GINT64_FORMAT " %" G_GINT64_FORMAT
                                        " %" G_GINT64_FORMAT "\t",
                                        direction, kez_conference_storyboard_get_ended_reason(sb),
                                        kez_conference_storyboard_get_call_initiated_time64(sb),
                                        kez_conference_storyboard_get_call_started_time64(sb),
                                        kez_conference_storyboard_get_call_ended_time64(sb));
        print_contact(c, prefix);
        g_free(prefix);
        g_object_unref(c);
        g_object_unref(sb);
      }
      g_object_unref(calls);
    }
  } else if (mode == "presence") {
    KezPresenceContext *c = kez_presence_context_new_from_simple_presence_document(text, len);
    if (!c) {
      status = refuse("not a presence document");
    } else {
      gchar *entity = NULL, *note = NULL;
      gint st = 0;
      g_object_get(c, "presentity", &entity, "status", &st, "note", &note, NULL);
      printf("%s\t%d\t%d\t%s\n", or_empty(entity), st, kez_presence_context_is_open(c) ? 1 : 0,
             or_empty(note));
      g_free(entity);
      g_free(note);
      g_object_unref(c);
    }
  } else if (mode == "iscomposing") {
    KezImIsComposingMessage *m = kez_im_is_composing_message_new(text);
    gchar *type = kez_im_is_composing_message_get_composing_content_type(m);
    printf("%d\t%d\t%s\n", kez_im_is_composing_message_is_active(m) ? 1 : 0,
           kez_im_is_composing_message_get_refresh(m), or_empty(type));
    g_free(type);
    g_object_unref(m);
  } else if (mode == "html") {
    KezImHtmlTextMessage *m = kez_im_html_text_message_new(text);
    gchar *plain = kez_im_message_get_plain_text(KEZ_IM_MESSAGE(m));
    if (!plain)
      status = refuse("no text in this HTML");
    else
      printf("%s\n", plain);
    g_free(plain);
    g_object_unref(m);
  } else {
    status = refuse(("unknown reader " + mode).c_str());
  }
  g_free(text);
  return status;
}
