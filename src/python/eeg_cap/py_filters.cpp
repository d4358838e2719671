// eeg_cap: the four filter classes, each a shell around one filter design and its delay line.
#include <type_traits>
#include <vector>

#include "data_handler/filter.hpp"
#include "python/eeg_cap/py_eeg_cap_functions.hpp"
#include "python/py_args.hpp"
#include "python/py_boundary.hpp"
#include "python/py_class.hpp"
#include "python/py_float_list.hpp"

namespace tevo::py {

namespace {

using dh::BandPassFilter;
using dh::BandStopFilter;
using dh::HighPassFilter;
using dh::LowPassFilter;

// Maps each filter type to its class_def at compile time, so exclusive_borrow can check that self
// belongs to the matching class.
template <class F>
class_def& def_of_filter() {
  if constexpr (std::is_same_v<F, LowPassFilter>) return low_pass_filter_class;
  if constexpr (std::is_same_v<F, HighPassFilter>) return high_pass_filter_class;
  if constexpr (std::is_same_v<F, BandPassFilter>) return band_pass_filter_class;
  if constexpr (std::is_same_v<F, BandStopFilter>) return band_stop_filter_class;
}

// The filter classes' constructors; the band filters take the same parameters.
template <class F>
struct constructor_decl;
// Each declared text serves as the constructor signature and, through name and doc, as the class
// name and docstring passed to class_def below.
template <>
struct constructor_decl<LowPassFilter> : declared<"LowPassFilter(fs, fl)"> {};
template <>
struct constructor_decl<HighPassFilter> : declared<"HighPassFilter(fs, fu)"> {};
// Shared parameter text, so both band filters declare identical signatures; fixed_text joins it to
// the class name at compile time.
constexpr char band_parameters[] = "(fs, fl, fu)";
template <>
struct constructor_decl<BandPassFilter> : declared<fixed_text("BandPassFilter") + band_parameters> {};
template <>
struct constructor_decl<BandStopFilter> : declared<fixed_text("BandStopFilter") + band_parameters> {};

// Builds the filter method's declaration from the constructor's qualified name, so each class
// documents its own filter.
template <class F>
using filter_decl = declared<constructor_decl<F>::qualified + ".filter($self, iter)">;

// filter($self, iter): the object is held exclusively for the whole call, the conversion of the
// elements included, so a re-entrant call is refused; the whole argument is converted before the
// first step, so a conversion failure leaves the delay line as it was.
template <class F>
PyObject* filter_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Fails with a Python error set when self is not of this class or is already held; the hold ends
  // when f leaves scope after the outputs are built.
  exclusive_borrow<F> f(self, def_of_filter<F>());
  if (!f) return nullptr;
  const signature& sig = filter_decl<F>::sig;
  PyObject* a[1];
  std::vector<double> samples;
  if (!parse_args(sig, args, nargs, kwnames, a) || !to_double_sequence(a[0], "iter", samples)) return nullptr;
  dh::filter(*f, samples);  // in place: the converted vector becomes the outputs
  return float_list(samples);
}

// tp_new for LowPassFilter. It parses fs and fl as floats, and check_cut_off rejects an invalid
// pair with ValueError carrying its message. Otherwise the designed filter goes into a new
// instance.
PyObject* low_pass_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const signature& sig = constructor_decl<LowPassFilter>::sig;
  PyObject* a[2];
  double fs = 0, fl = 0;
  if (!parse_args(sig, args, kwargs, a) || !to_double(a[0], "fs", fs) || !to_double(a[1], "fl", fl))
    return nullptr;
  // Checked before design, so design_low_pass only ever sees a pair that check_cut_off accepted.
  if (auto ok = dh::check_cut_off(fs, fl); !ok) return raise(PyExc_ValueError, dh::message(ok.error()));
  return new_instance(type, dh::design_low_pass(fs, fl));
}

// Same path as low_pass_new with the cut-off named fu; both single-edge filters share
// check_cut_off.
PyObject* high_pass_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const signature& sig = constructor_decl<HighPassFilter>::sig;
  PyObject* a[2];
  double fs = 0, fu = 0;
  if (!parse_args(sig, args, kwargs, a) || !to_double(a[0], "fs", fs) || !to_double(a[1], "fu", fu))
    return nullptr;
  if (auto ok = dh::check_cut_off(fs, fu); !ok) return raise(PyExc_ValueError, dh::message(ok.error()));
  return new_instance(type, dh::design_high_pass(fs, fu));
}

// One tp_new for both band filters, with the design function given as a template argument.
// check_band first rejects bad (fs, fl, fu). The design result can still fail after that, and
// either failure raises ValueError with its message.
template <class F, auto design>
PyObject* band_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const signature& sig = constructor_decl<F>::sig;
  PyObject* a[3];
  double fs = 0, fl = 0, fu = 0;
  if (!parse_args(sig, args, kwargs, a) || !to_double(a[0], "fs", fs) || !to_double(a[1], "fl", fl) ||
      !to_double(a[2], "fu", fu))
    return nullptr;
  if (auto ok = dh::check_band(fs, fl, fu); !ok) return raise(PyExc_ValueError, dh::message(ok.error()));
  // Unlike the single-edge designs, design returns a result that may hold an error; only its value
  // reaches new_instance.
  auto designed = design(fs, fl, fu);
  if (!designed) return raise(PyExc_ValueError, dh::message(designed.error()));
  return new_instance(type, *designed);
}

// A variable template, so each filter type gets its own method table whose filter entry is bound
// to that type.
template <class F>
PyMethodDef filter_methods[] = {
    method<filter_decl<F>>(TEVO_ENTRY(filter_method<F>)),
    {nullptr, nullptr, 0, nullptr},
};

// Binds a member pointer to a read-only getter under the given Python name.
template <class F, auto M>
constexpr PyGetSetDef field(const char* name) {
  return read_only_attribute<F, M>(name);
}

// Read-only attributes in declaration order.
PyGetSetDef low_pass_fields[] = {
    field<LowPassFilter, &LowPassFilter::a>("a"),   field<LowPassFilter, &LowPassFilter::d1>("d1"),
    field<LowPassFilter, &LowPassFilter::d2>("d2"), field<LowPassFilter, &LowPassFilter::w0>("w0"),
    field<LowPassFilter, &LowPassFilter::w1>("w1"), field<LowPassFilter, &LowPassFilter::w2>("w2"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
// The same six members as low_pass_fields.
PyGetSetDef high_pass_fields[] = {
    field<HighPassFilter, &HighPassFilter::a>("a"),   field<HighPassFilter, &HighPassFilter::d1>("d1"),
    field<HighPassFilter, &HighPassFilter::d2>("d2"), field<HighPassFilter, &HighPassFilter::w0>("w0"),
    field<HighPassFilter, &HighPassFilter::w1>("w1"), field<HighPassFilter, &HighPassFilter::w2>("w2"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
// The low-pass list plus d3, d4, w3 and w4.
PyGetSetDef band_pass_fields[] = {
    field<BandPassFilter, &BandPassFilter::a>("a"),   field<BandPassFilter, &BandPassFilter::d1>("d1"),
    field<BandPassFilter, &BandPassFilter::d2>("d2"), field<BandPassFilter, &BandPassFilter::d3>("d3"),
    field<BandPassFilter, &BandPassFilter::d4>("d4"), field<BandPassFilter, &BandPassFilter::w0>("w0"),
    field<BandPassFilter, &BandPassFilter::w1>("w1"), field<BandPassFilter, &BandPassFilter::w2>("w2"),
    field<BandPassFilter, &BandPassFilter::w3>("w3"), field<BandPassFilter, &BandPassFilter::w4>("w4"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
// The band-pass list plus r and s.
PyGetSetDef band_stop_fields[] = {
    field<BandStopFilter, &BandStopFilter::a>("a"),   field<BandStopFilter, &BandStopFilter::d1>("d1"),
    field<BandStopFilter, &BandStopFilter::d2>("d2"), field<BandStopFilter, &BandStopFilter::d3>("d3"),
    field<BandStopFilter, &BandStopFilter::d4>("d4"), field<BandStopFilter, &BandStopFilter::w0>("w0"),
    field<BandStopFilter, &BandStopFilter::w1>("w1"), field<BandStopFilter, &BandStopFilter::w2>("w2"),
    field<BandStopFilter, &BandStopFilter::w3>("w3"), field<BandStopFilter, &BandStopFilter::w4>("w4"),
    field<BandStopFilter, &BandStopFilter::r>("r"),   field<BandStopFilter, &BandStopFilter::s>("s"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// tp_new builds the instance and dealloc<F> tears it down. tp_methods supplies filter and
// tp_getset the read-only fields. The list ends with {0, nullptr}, as PyType_Slot arrays require.
PyType_Slot low_pass_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(TEVO_ENTRY(low_pass_new))},
    {Py_tp_dealloc, reinterpret_cast<void*>(TEVO_ENTRY(dealloc<LowPassFilter>))},
    {Py_tp_methods, filter_methods<LowPassFilter>},
    {Py_tp_getset, low_pass_fields},
    {0, nullptr},
};
PyType_Slot high_pass_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(TEVO_ENTRY(high_pass_new))},
    {Py_tp_dealloc, reinterpret_cast<void*>(TEVO_ENTRY(dealloc<HighPassFilter>))},
    {Py_tp_methods, filter_methods<HighPassFilter>},
    {Py_tp_getset, high_pass_fields},
    {0, nullptr},
};
// band_new is instantiated with the matching design function; the two band types differ only in
// that argument and their tables.
PyType_Slot band_pass_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(TEVO_ENTRY(band_new<BandPassFilter, dh::design_band_pass>))},
    {Py_tp_dealloc, reinterpret_cast<void*>(TEVO_ENTRY(dealloc<BandPassFilter>))},
    {Py_tp_methods, filter_methods<BandPassFilter>},
    {Py_tp_getset, band_pass_fields},
    {0, nullptr},
};
PyType_Slot band_stop_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(TEVO_ENTRY(band_new<BandStopFilter, dh::design_band_stop>))},
    {Py_tp_dealloc, reinterpret_cast<void*>(TEVO_ENTRY(dealloc<BandStopFilter>))},
    {Py_tp_methods, filter_methods<BandStopFilter>},
    {Py_tp_getset, band_stop_fields},
    {0, nullptr},
};

// Measured on instance<F> rather than on F; the cast narrows the size to the int that class_def
// takes.
template <class F>
constexpr int size_of = static_cast<int>(sizeof(instance<F>));

}  // namespace

// Defined outside the anonymous namespace because py_eeg_cap_functions.hpp declares them extern
// for init_eeg_cap_module. Name and doc both come from the constructor declaration.
class_def low_pass_filter_class(constructor_decl<LowPassFilter>::name, constructor_decl<LowPassFilter>::doc,
                                size_of<LowPassFilter>, low_pass_slots);
class_def high_pass_filter_class(constructor_decl<HighPassFilter>::name, constructor_decl<HighPassFilter>::doc,
                                 size_of<HighPassFilter>, high_pass_slots);
class_def band_pass_filter_class(constructor_decl<BandPassFilter>::name, constructor_decl<BandPassFilter>::doc,
                                 size_of<BandPassFilter>, band_pass_slots);
class_def band_stop_filter_class(constructor_decl<BandStopFilter>::name, constructor_decl<BandStopFilter>::doc,
                                 size_of<BandStopFilter>, band_stop_slots);

}  // namespace tevo::py
