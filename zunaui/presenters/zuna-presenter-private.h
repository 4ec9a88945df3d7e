// What the sub-presenters share: taking a view from the view factory, making it on first use,
// and finding the active call for a request from a view.
#pragma once

#include <clutter/clutter.h>

#include "kezconference.h"
#include "zuna-conference-presenter.h"
#include "zunaui-view-factory.h"

namespace zuna_presenter
{

// The view factory hands over a new view: a floating one is sunk, any other is taken as it is.
template <typename View> View *take_view(View *view)
{
  if (view && g_object_is_floating(view))
    g_object_ref_sink(view);
  return view;
}

// Makes the view with @create inside @container the first time, gives it @presenter and keeps
// it in @view.
template <typename View, typename Presenter>
View *ensure_view(View *&view, ZunaViewFactory *factory, ClutterActor *container,
                  View *(*create)(ZunaViewFactory *, ClutterActor *),
                  void (*set_presenter)(View *, Presenter *), Presenter *presenter)
{
  if (!view) {
    view = take_view(create(factory, container));
    g_assert(view != NULL);
    set_presenter(view, presenter);
  }
  return view;
}

// The call a view's request goes to, or NULL with a warning naming @request: the call may have
// ended while the request was on its way.
inline KezConference *active_call(ZunaConferencePresenter *presenter, const char *request)
{
  KezConference *conference = zuna_conference_presenter_get_conference(presenter);
  if (!conference)
    g_warning("%s not sent: there is no active call", request);
  return conference;
}

} // namespace zuna_presenter
