// The stage as the conference presenter drives it: which views it shows, ending the call,
// and the list of windows that can be presented.
#pragma once

#include "zunaui-conference-media-ui.h"
#include "zunaui-conference-view.h"
#include "zunaui-data-view-ui.h"
#include "zunaui-presentation-control.h"

G_BEGIN_DECLS

#define ZUNAUI_TYPE_CONFERENCE_CONTEXT (zunaui_conference_context_get_type())
G_DECLARE_INTERFACE(ZunauiConferenceContext, zunaui_conference_context, ZUNAUI, CONFERENCE_CONTEXT,
                    GObject)

struct _ZunauiConferenceContextInterface {
  GTypeInterface parent_iface;

  void (*attach_ui)(ZunauiConferenceContext *context, ZunaConferenceView *view,
                    ZunauiConferenceMediaUi *media_ui);
  void (*detach_ui)(ZunauiConferenceContext *context);
  void (*end_request)(ZunauiConferenceContext *context);
  // Fills `ui` with the shareable windows; returns (transfer full) the control that starts and
  // stops presenting one of them. Must not keep a strong reference to `ui`.
  ZunauiPresentationControl *(*presentation_sources_request)(ZunauiConferenceContext *context,
                                                             ZunauiDataViewUi *ui);
};

void zunaui_conference_context_attach_ui(ZunauiConferenceContext *context, ZunaConferenceView *view,
                                         ZunauiConferenceMediaUi *media_ui);
void zunaui_conference_context_detach_ui(ZunauiConferenceContext *context);
void zunaui_conference_context_end_request(ZunauiConferenceContext *context);
// Returns (transfer full).
ZunauiPresentationControl *
zunaui_conference_context_presentation_sources_request(ZunauiConferenceContext *context,
                                                       ZunauiDataViewUi *ui);

G_END_DECLS
