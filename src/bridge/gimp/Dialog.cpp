// Dialog.cpp: widgets from the definitions, and the preview.

#include "Dialog.h"

#include "controls/ControlNames.h"

#include <libgimp/gimpui.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace tintpick::gimp {

namespace tb = tintpick::bridge;

namespace {

// Builds a modal dialog with widgets made from the control definitions, and keeps a preview in
// step with them. Each widget handler writes the new value straight into the caller's Values and
// invalidates the preview; the preview's own handler then renders the whole layer again and draws
// the part on view. A click on the preview takes the same path, since it moves the point's
// adjustments rather than the values. All handlers share one DialogState on RunDialog's stack, so
// the dialog has to be destroyed before that function returns.
constexpr char kProcedure[] = "plug-in-tintpick";

// Passed by address to the signal handlers as their user data. The effect, controls, pixels and
// values are borrowed from RunDialog's caller; the widgets belong to the dialog.
struct DialogState {
    tb::HostedEffect* effect = nullptr;
    const GimpControls* controls = nullptr;
    const DrawablePixels* pixels = nullptr;
    Values* values = nullptr;
    // Allocated once at the layer's size and overwritten by each preview render.
    refhost::Frame result;
    GtkWidget* preview = nullptr;
    GtkWidget* problem = nullptr;  // a label for a render that failed
    // The adjustments of each control's widgets (a point has two).
    std::vector<std::vector<GtkAdjustment*>> adjustments;
    int pointControl = -1;  // the first point, which a click on the preview sets
};



// The percentage a control shown as one displays.
double
DisplayScale(const refhost::ParamDefinition& d)
{
    // Bit 0 of displayFlags marks a percentage: a stored 0.25 is then shown as 25. Controls that
    // are not sliders get 1.
    return (d.slider() != nullptr && (d.slider()->displayFlags & 1) != 0) ? 100.0 : 1.0;
}



// GIMP emits "invalidated" a short time after this call, not inside it, so a quick run of slider
// changes ends in fewer renders than changes.
void
Invalidate(DialogState* s)
{
    gimp_preview_invalidate(GIMP_PREVIEW(s->preview));
}



// Finds its control through the "control" and "axis" data that RunDialog's tag put on the
// adjustment. Missing data would read as 0, the first control's X, so an adjustment must be tagged
// before this handler can run.
void
OnAdjustment(GtkAdjustment* adjustment, gpointer data)
{
    auto* s     = static_cast<DialogState*>(data);
    auto control = size_t(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(adjustment), "control")));
    auto axis    = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(adjustment), "axis"));
    const refhost::ParamDefinition& d = s->controls->definitions()[control];
    double v = gtk_adjustment_get_value(adjustment);
    // The alternative the value already holds tells a point from a slider. A point's coordinate is
    // stored as shown; a slider's number is divided by its display scale, so 25 on a percentage
    // slider is stored as 0.25.
    if (auto* p = std::get_if<refhost::PointControl>(&(*s->values)[control]))
        (axis == 0 ? p->x : p->y) = v;
    else
        (*s->values)[control] = v / DisplayScale(d);
    Invalidate(s);
}



// Stores the choice as int32_t, counted from 1: the first entry, active value 0, becomes 1. The
// type matters as much as the number, because RunDialog reads a popup's value back with
// std::get<int32_t>.
void
OnCombo(GtkWidget* combo, gpointer data)
{
    auto* s      = static_cast<DialogState*>(data);
    auto control = size_t(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(combo), "control")));
    gint choice  = 0;
    gimp_int_combo_box_get_active(GIMP_INT_COMBO_BOX(combo), &choice);
    (*s->values)[control] = int32_t(choice + 1);
    Invalidate(s);
}



// The conversion to bool picks the variant's bool alternative. GTK's gboolean is an int, and
// stored as such it would make a later std::get<bool> throw.
void
OnToggle(GtkToggleButton* button, gpointer data)
{
    auto* s      = static_cast<DialogState*>(data);
    auto control = size_t(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), "control")));
    (*s->values)[control] = bool(gtk_toggle_button_get_active(button));
    Invalidate(s);
}



void
OnPreviewInvalidated(GimpPreview* preview, gpointer data)
{
    auto* s = static_cast<DialogState*>(data);
    const DrawablePixels& pixels = *s->pixels;
    // This runs inside a signal emission of GTK, which is C code that an exception must not unwind
    // through, so a failed render ends here as text in the dialog.
    try {
        s->effect->render(pixels.frame, s->result,
                          s->controls->forLayer(*s->values, pixels.offsetX, pixels.offsetY, pixels.width,
                                                pixels.height));
    } catch (const std::exception& e) {
        gtk_label_set_text(GTK_LABEL(s->problem), e.what());
        gtk_widget_show(s->problem);
        gimp_preview_draw(preview);  // the picture as it is, under the message
        return;
    }
    // A message left by an earlier failed render goes away once a render succeeds.
    gtk_widget_hide(s->problem);
    gint x = 0, y = 0, width = 0, height = 0;
    gimp_preview_get_position(preview, &x, &y);
    gimp_preview_get_size(preview, &width, &height);
    // The preview's area can reach past a small layer, and PreviewBytes needs a rectangle inside
    // the frame. With a layer 300 wide, x = 250 and a preview 360 wide, the width becomes min(360,
    // 50) = 50.
    x      = std::clamp(x, 0, pixels.width);
    y      = std::clamp(y, 0, pixels.height);
    width  = std::min(width, pixels.width - x);
    height = std::min(height, pixels.height - y);
    // An x clamped to the layer's full width leaves a width of 0. Leaving here also keeps the
    // division by height below from dividing by 0.
    if (width <= 0 || height <= 0)
        return;
    std::vector<uint8_t> bytes = PreviewBytes(pixels, s->result, x, y, width, height);
    // PreviewBytes packs its rows without padding, so size over height is the exact row stride:
    // 360 × 200 RGBA pixels are 288000 bytes, or 1440 a row.
    gimp_preview_draw_buffer(preview, bytes.data(), int(bytes.size() / size_t(height)));
}



// A left click on the preview puts the first point control there.
gboolean
OnPreviewClick(GtkWidget*, GdkEventButton* event, gpointer data)
{
    auto* s = static_cast<DialogState*>(data);
    // A double click also sends a GDK_2BUTTON_PRESS event, which the type test leaves out. FALSE
    // lets GTK offer the event to other handlers; TRUE below ends its handling.
    if (event->button != 1 || event->type != GDK_BUTTON_PRESS || s->pointControl < 0)
        return FALSE;
    gint x = 0, y = 0;
    gimp_preview_untransform(GIMP_PREVIEW(s->preview), gint(event->x), gint(event->y), &x, &y);
    const auto& adjustments = s->adjustments[size_t(s->pointControl)];
    // The click is relative to the drawable while the adjustments hold image pixels: x = 10 in a
    // layer at offset 40 sets 50. Setting an adjustment emits "value-changed", so OnAdjustment
    // stores the coordinate and asks for the new preview.
    gtk_adjustment_set_value(adjustments[0], x + s->pixels->offsetX);
    gtk_adjustment_set_value(adjustments[1], y + s->pixels->offsetY);
    return TRUE;
}



// Fills three table columns from column 0 with label, scale and spin button, and returns the spin
// button's adjustment, which also follows the scale.
GtkAdjustment*
AddScale(GtkTable* table, int row, const std::string& label, double value, double lower,
         double upper, double allowedLower, double allowedUpper, int digits,
         const std::string& tooltip)
{
    // One step is the last decimal shown: 2 digits give 0.01, none give 1. A page is a tenth of
    // the scale's range but at least a step, so 0 to 1 with 2 digits pages by 0.1.
    double step = digits > 0 ? std::pow(10.0, -digits) : 1.0;
    double page = std::max(step, (upper - lower) / 10.0);
    // The FALSE after the digits leaves the entry unconstrained by the scale: the scale spans
    // lower to upper, the entry accepts allowedLower to allowedUpper.
    GtkObject* adjustment = gimp_scale_entry_new(
        table, 0, row, label.c_str(), 200, 6, value, lower, upper, step, page, guint(digits), FALSE,
        allowedLower, allowedUpper, tooltip.empty() ? nullptr : tooltip.c_str(), nullptr);
    return GTK_ADJUSTMENT(adjustment);
}

}  // namespace



// The edits go into `values` as they are made, so after Cancel it holds them too; a caller that
// gets false must not take it as unchanged.
bool
RunDialog(tb::HostedEffect& effect, const GimpControls& controls, Values& values,
          const DrawablePixels& pixels, int32_t image)
{
    // Initialises GTK, so it has to come before the first widget is made.
    gimp_ui_init("tintpick", TRUE);

    DialogState s;
    s.effect   = &effect;
    s.controls = &controls;
    s.pixels   = &pixels;
    s.values   = &values;
    s.result   = refhost::Frame(pixels.width, pixels.height);

    GtkWidget* dialog = gimp_dialog_new(effect.name().c_str(), "tintpick", nullptr, GtkDialogFlags(0),
                                        gimp_standard_help_func, kProcedure, "_Cancel",
                                        GTK_RESPONSE_CANCEL, "_OK", GTK_RESPONSE_OK, nullptr);
    gtk_dialog_set_alternative_button_order(GTK_DIALOG(dialog), GTK_RESPONSE_OK,
                                             GTK_RESPONSE_CANCEL, -1);
    gimp_window_set_transient(GTK_WINDOW(dialog));

    GtkWidget* box = gtk_vbox_new(FALSE, 12);
    gtk_container_set_border_width(GTK_CONTAINER(box), 12);
    gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), box, TRUE, TRUE,
                       0);

    // Larger than GIMP's 200-pixel default (the preview's "size" style
    // property): the effect is about the whole layer, so the more of it
    // shows, the better.
    gtk_rc_parse_string("style \"tintpick-preview\" { GimpPreview::size = 360 }\n"
                        "widget \"*.tintpick-preview\" style \"tintpick-preview\"\n");
    s.preview = gimp_drawable_preview_new_from_drawable_id(pixels.drawable);
    // This name is what the "*.tintpick-preview" pattern of the style above matches; without it
    // the preview would keep the default size.
    gtk_widget_set_name(s.preview, "tintpick-preview");
    gtk_box_pack_start(GTK_BOX(box), s.preview, TRUE, TRUE, 0);
    s.problem = gtk_label_new("");
    gtk_label_set_line_wrap(GTK_LABEL(s.problem), TRUE);
    gtk_box_pack_start(GTK_BOX(box), s.problem, FALSE, FALSE, 0);

    const auto& definitions = controls.definitions();
    const gint imageWidth = gimp_image_width(image), imageHeight = gimp_image_height(image);
    int rows = 0;
    for (const auto& d : definitions)
        rows += d.point() != nullptr ? 2 : 1;
    GtkWidget* table = gtk_table_new(guint(std::max(rows, 1)), 4, FALSE);
    gtk_table_set_col_spacings(GTK_TABLE(table), 6);
    gtk_table_set_row_spacings(GTK_TABLE(table), 4);
    gtk_box_pack_start(GTK_BOX(box), table, FALSE, FALSE, 0);

    // Indexed like the definitions. Popups and checkboxes have no adjustment and leave their entry
    // empty.
    s.adjustments.resize(definitions.size());
    int row = 0;
    for (size_t i = 0; i < definitions.size(); ++i) {
        const refhost::ParamDefinition& d = definitions[i];
        const std::string name = ShownName(d);
        // Lets one handler serve many widgets: the control's index and axis travel on the object
        // itself.
        auto tag = [&](GObject* object, int axis) {
            g_object_set_data(object, "control", GINT_TO_POINTER(int(i)));
            g_object_set_data(object, "axis", GINT_TO_POINTER(axis));
        };
        if (d.point() != nullptr) {
            const auto p = std::get<refhost::PointControl>(values[i]);
            const std::string tip = "In image pixels; click the preview to place it";
            GtkAdjustment* ax = AddScale(GTK_TABLE(table), row++, name + " X:", p.x, 0, imageWidth,
                                         -tb::kMaxFrameSide, tb::kMaxFrameSide, 1, tip);
            GtkAdjustment* ay = AddScale(GTK_TABLE(table), row++, name + " Y:", p.y, 0,
                                         imageHeight, -tb::kMaxFrameSide, tb::kMaxFrameSide, 1, tip);
            tag(G_OBJECT(ax), 0);
            tag(G_OBJECT(ay), 1);
            // Connected after the start value is set and the tags are in place, so building the
            // dialog does not call the handler.
            g_signal_connect(ax, "value-changed", G_CALLBACK(OnAdjustment), &s);
            g_signal_connect(ay, "value-changed", G_CALLBACK(OnAdjustment), &s);
            s.adjustments[i] = {ax, ay};
            if (s.pointControl < 0)
                s.pointControl = int(i);
        } else if (const auto* sl = d.slider()) {
            // The value and all four limits are scaled alike: a percentage slider from 0 to 1 that
            // stands at 0.5 is shown at 50 on a scale from 0 to 100.
            const double k = DisplayScale(d);
            GtkAdjustment* a = AddScale(GTK_TABLE(table), row, name + ":",
                                        std::get<double>(values[i]) * k, sl->sliderMinimum * k,
                                        sl->sliderMaximum * k, sl->allowedMinimum * k,
                                        sl->allowedMaximum * k, std::max<int>(sl->precision, 0), "");
            // The scale entry takes columns 0 to 2, so the sign goes into the fourth, on the same
            // row; that is why the row is counted up afterwards.
            if (k != 1.0)
                gtk_table_attach(GTK_TABLE(table), gtk_label_new("%"), 3, 4, guint(row),
                                 guint(row + 1), GTK_FILL, GTK_FILL, 0, 0);
            ++row;
            tag(G_OBJECT(a), 0);
            g_signal_connect(a, "value-changed", G_CALLBACK(OnAdjustment), &s);
            s.adjustments[i] = {a};
        } else if (const auto* pp = d.popup()) {
            // These pointers borrow the strings in the definitions, which outlive the call that
            // reads them.
            std::vector<const gchar*> labels;
            for (const std::string& c : pp->choices)
                labels.push_back(c.c_str());
            GtkWidget* combo = gimp_int_combo_box_new_array(gint(labels.size()), labels.data());
            // The combo box counts its choices from 0, the module from 1.
            gimp_int_combo_box_set_active(GIMP_INT_COMBO_BOX(combo),
                                          std::get<int32_t>(values[i]) - 1);
            gimp_table_attach_aligned(GTK_TABLE(table), 0, row++, (name + ":").c_str(), 0.0, 0.5,
                                      combo, 2, FALSE);
            tag(G_OBJECT(combo), 0);
            g_signal_connect(combo, "changed", G_CALLBACK(OnCombo), &s);
        } else if (const auto* c = d.checkbox()) {
            GtkWidget* check = gtk_check_button_new_with_label(c->label.c_str());
            gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(check), std::get<bool>(values[i]));
            // A checkbox has a name besides the label on its button; a blank name leaves the row's
            // left column without a label.
            const std::string own = TrimBlanks(d.name);
            gimp_table_attach_aligned(GTK_TABLE(table), 0, row++,
                                      own.empty() ? nullptr : (own + ":").c_str(), 0.0, 0.5, check,
                                      2, FALSE);
            tag(G_OBJECT(check), 0);
            g_signal_connect(check, "toggled", G_CALLBACK(OnToggle), &s);
        }
    }

    if (!pixels.deepPrecision.empty()) {
        GtkWidget* note = gtk_label_new(
            ("The image is " + pixels.deepPrecision
             + "; the effect works at 8 bits a channel and the result is written back at the "
               "image's precision.")
                .c_str());
        gtk_label_set_line_wrap(GTK_LABEL(note), TRUE);
        gtk_misc_set_alignment(GTK_MISC(note), 0.0, 0.5);
        gtk_box_pack_start(GTK_BOX(box), note, FALSE, FALSE, 0);
    }

    // The preview's handlers are connected once all controls are built, because OnPreviewClick
    // indexes s.adjustments by s.pointControl.
    g_signal_connect(s.preview, "invalidated", G_CALLBACK(OnPreviewInvalidated), &s);
    GtkWidget* area = gimp_preview_get_area(GIMP_PREVIEW(s.preview));
    gtk_widget_add_events(area, GDK_BUTTON_PRESS_MASK);
    g_signal_connect(area, "button-press-event", G_CALLBACK(OnPreviewClick), &s);

    gtk_widget_show_all(dialog);
    // gtk_widget_show_all has just shown the still empty message label too, so it is hidden again
    // after it.
    gtk_widget_hide(s.problem);
    // Closing the window gives a response other than OK and counts as Cancel.
    bool ok = gimp_dialog_run(GIMP_DIALOG(dialog)) == GTK_RESPONSE_OK;
    // The handlers hold the address of `s`, so the widgets must go while it still exists.
    gtk_widget_destroy(dialog);
    return ok;
}

}  // namespace tintpick::gimp
