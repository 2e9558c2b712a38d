// kelvane_data.from_s3.objstore: list, test, read, write and delete objects in
// the team's S3 bucket under a shared key prefix.
//
// The S3 work is done by boto3 (client and resource made once at load) and by
// pandas, which opens "s3://" locations through its S3 file-system layer; the
// key rules live in the core (kelvane/s3keys.h).  Errors of boto3, botocore and
// pandas pass through unchanged.
#include "common/conventions.h"
#include "common/module.h"
#include "common/pyops.h"
#include "kelvane/s3keys.h"

#include <optional>
#include <string>

namespace nb = nanobind;
using namespace nb::literals;
namespace keys = kelvane::s3keys;

namespace {

using namespace kelvane::py;

// The module object.  Borrowed: an initialised module is kept alive for the
// rest of the process (see KELVANE_MODULE).
PyObject *g_module = nullptr;

// A module global as it is at call time.  A missing one (s3_client when boto3
// could not be imported) raises the interpreter's NameError for that name.
nb::object global(const char *name) {
    // Passing an empty handle as the default makes getattr return an invalid object instead of
    // raising AttributeError, so a missing global is reported as NameError, the way an unbound
    // name in a Python function body is.
    nb::object value = nb::getattr(nb::handle(g_module), name, nb::handle());
    if (!value.is_valid()) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw nb::python_error();
    }
    return value;
}

// UTF-8 text of a str; a text that cannot be encoded raises UnicodeEncodeError.
std::string utf8(nb::handle text) {
    // The length comes back from the call rather than from the first NUL byte, so a str with
    // embedded "\0" characters stays whole; a non-str argument fails here with the pending Python
    // error.
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) throw nb::python_error();
    return std::string(data, (size_t)size);
}

// str(value), as the interpreter writes it.
nb::str str_of(nb::handle value) {
    // PyObject_Str returns a new reference, so it is stolen rather than borrowed; borrowing would
    // leak one reference per call.
    PyObject *text = PyObject_Str(value.ptr());
    if (!text) throw nb::python_error();
    return nb::steal<nb::str>(text);
}

// Built from pointer and length, so text containing NUL bytes round-trips exactly as utf8()
// produced it.
nb::str py_text(const std::string &text) { return nb::str(text.data(), text.size()); }

// None stands for "no prefix" and becomes an empty optional for the key functions; any other value
// is read as text, so a non-str prefix raises in utf8().
std::optional<std::string> optional_text(nb::handle value) {
    if (value.is_none()) return std::nullopt;
    return utf8(value);
}

// Listing, existence tests, pickle and bytesio reads, local copies and all writes use this key,
// while delete_s3_object and the csv, csv.gz, xlsx and parquet reads use conditional_key.
nb::str joined_key(nb::handle prefix, nb::handle path) {
    return py_text(keys::joined_key(optional_text(prefix), utf8(path)));
}

nb::str conditional_key(nb::handle prefix, nb::handle path) {
    return py_text(keys::conditional_key(optional_text(prefix), utf8(path)));
}

nb::str s3_url(nb::handle bucket, const nb::str &key) {
    return py_text("s3://" + utf8(bucket) + "/" + utf8(key));
}

nb::object pandas() { return kelvane::import("pandas"); }

// A new, empty buffer on every call, so two downloads never share a buffer.
nb::object new_bytesio() { return kelvane::import("io").attr("BytesIO")(); }

// Goes through Python's print, so output follows whatever sys.stdout is at call time.
void print_line(const nb::handle &text) { kelvane::import("builtins").attr("print")(text); }

// Ends in ValueError; for data_format "txt" the message reads data_format="txt" is not valid. Only
// (...) are allowed., with the caller's list of formats inside the parentheses.
[[noreturn]] void raise_format_error(const std::string &data_format, const char *allowed) {
    std::string msg =
        "data_format=\"" + data_format + "\" is not valid. Only (" + allowed + ") are allowed.";
    throw nb::value_error(msg.c_str());
}

// ---------------------------------------------------------------------------
// Listing, existence, deletion
// ---------------------------------------------------------------------------

nb::list list_s3_objects(nb::handle folder_path, nb::handle bucket, nb::handle prefix) {
    // The arguments are checked before the client is fetched, so a wrong type is reported as such
    // even when boto3 is missing; only prefix gets the extra flag, matching its Optional[str]
    // signature.
    kelvane::require_str(folder_path, "folder_path");
    kelvane::require_str(bucket, "bucket");
    kelvane::require_str(prefix, "prefix", true);
    nb::object client = global("s3_client");
    // Unlike delete_s3_folder, which uses folder_key_prefix, this takes joined_key as the listing
    // prefix.
    nb::str key_prefix = joined_key(prefix, folder_path);

    nb::list keys_found;
    // Empty on the first request, so update() adds nothing; from the second page on it carries the
    // continuation token of the page before.
    nb::dict extra;
    while (true) {
        nb::dict request;
        request["Bucket"] = bucket;
        request["Prefix"] = key_prefix;
        request["MaxKeys"] = 10000;  // the service caps each page at its own limit
        request.update(extra);
        // The dict is unpacked as keyword arguments, the form boto3 client methods take.
        nb::object response = client.attr("list_objects_v2")(**request);
        // A page with no matching keys has no "Contents" entry at all, so the entry is tested for
        // rather than indexed; a negative result means the test itself raised.
        int has_contents = PySequence_Contains(response.ptr(), nb::str("Contents").ptr());
        if (has_contents < 0) throw nb::python_error();
        if (has_contents)
            for (nb::handle item : response["Contents"]) keys_found.append(item["Key"]);
        nb::object truncated = response["IsTruncated"];
        // The truth of IsTruncated decides whether another page follows: with three pages the loop
        // sends three requests and appends the keys in page order.
        int more = PyObject_IsTrue(truncated.ptr());
        if (more < 0) throw nb::python_error();
        if (!more) return keys_found;
        // Stored in `extra`, which outlives the loop body, so the next iteration's request picks
        // the token up through update().
        extra["ContinuationToken"] = response["NextContinuationToken"];
    }
}

bool s3_path_exists(nb::handle file_path, nb::handle bucket, nb::handle prefix) {
    kelvane::require_str(file_path, "file_path");
    kelvane::require_str(bucket, "bucket");
    kelvane::require_str(prefix, "prefix", true);
    nb::object client = global("s3_client");
    nb::str key = joined_key(prefix, file_path);
    try {
        // Only whether the request succeeds matters; the head_object response is discarded.
        client.attr("head_object")("Bucket"_a = bucket, "Key"_a = key);
    } catch (nb::python_error &error) {
        // Any client error (not found, forbidden, ...) means "no such object";
        // every other exception is the caller's.
        nb::object client_error = global("botocore").attr("exceptions").attr("ClientError");
        // matches() tests the pending exception against the class and its subclasses, so any
        // ClientError subclass also means "no such object"; the botocore global is looked up only
        // on this failure path.
        if (error.matches(client_error)) return false;
        // Any other error, such as a connection failure, is re-raised unchanged.
        throw;
    }
    return true;
}

void delete_s3_object(nb::handle file_path, nb::handle bucket, nb::handle prefix) {
    kelvane::require_str(file_path, "file_path");
    kelvane::require_str(bucket, "bucket");
    kelvane::require_str(prefix, "prefix", true);
    nb::object client = global("s3_client");
    // Uses conditional_key, where listing and existence tests use joined_key.
    client.attr("delete_object")("Bucket"_a = bucket, "Key"_a = conditional_key(prefix, file_path));
}

// A batch deletion answers success even when some of its keys could not be
// deleted (no access, for example): the service lists them under "Errors" of the
// response.  Such a batch is a failed deletion, raised as the client's error for
// the DeleteObjects operation with the code and message of the first failed key.
void raise_batch_delete_errors(nb::handle responses) {
    // Failed keys are counted over all responses for the message, but only the first failing key's
    // code, key and message are reported.
    Py_ssize_t failed = 0;
    nb::object first;
    nb::object metadata = nb::none();
    for (nb::handle response : responses) {
        nb::object errors = response.attr("get")("Errors");
        // A response without "Errors", or with an empty list, is a fully successful batch and is
        // skipped.
        if (errors.is_none() || nb::len(errors) == 0) continue;
        if (!first.is_valid()) {
            first = errors[0];
            // The metadata of the response that holds the first failure goes into the raised
            // error, or an empty dict when that response has none.
            metadata = response.attr("get")("ResponseMetadata", nb::dict());
        }
        failed += (Py_ssize_t)nb::len(errors);
    }
    // No failed key in any response: nothing is raised and the caller carries on.
    if (!first.is_valid()) return;
    nb::object code = first.attr("get")("Code", "");
    nb::object key = first.attr("get")("Key", "");
    // Example: two responses with 2 and 1 failed keys, the first being "p/a" with message "Access
    // Denied", give "Access Denied (key p/a; 3 keys of the batch not deleted)"; a single failure
    // reads "1 key".
    std::string message = utf8(str_of(first.attr("get")("Message", ""))) + " (key " +
                          utf8(str_of(key)) + "; " + std::to_string(failed) +
                          (failed == 1 ? " key" : " keys") + " of the batch not deleted)";
    nb::dict error;
    error["Code"] = code;
    error["Message"] = py_text(message);
    error["Key"] = key;
    nb::dict error_response;
    error_response["Error"] = error;
    error_response["ResponseMetadata"] = metadata;
    nb::object client_error = global("botocore").attr("exceptions").attr("ClientError");
    // The constructed ClientError is set as the pending error and thrown as python_error, so
    // Python callers see an ordinary botocore ClientError for DeleteObjects.
    PyErr_SetObject(client_error.ptr(), client_error(error_response, "DeleteObjects").ptr());
    throw nb::python_error();
}

void delete_s3_folder(nb::handle folder_path, nb::handle bucket, nb::handle prefix) {
    kelvane::require_str(folder_path, "folder_path");
    kelvane::require_str(bucket, "bucket");
    kelvane::require_str(prefix, "prefix", true);
    nb::object resource = global("s3_resource");
    // Only the keys inside the folder: "2024" must not take "2024-old/..." with it.
    nb::str key_prefix = py_text(keys::folder_key_prefix(optional_text(prefix), utf8(folder_path)));
    // The filter is lazy; delete() on it sends the batch deletions and returns their responses,
    // which are checked before anything is printed.
    nb::object responses = resource.attr("Bucket")(bucket)
                               .attr("objects")
                               .attr("filter")("Prefix"_a = key_prefix)
                               .attr("delete")();
    raise_batch_delete_errors(responses);
    // The printed name comes from joined_key, not from the folder prefix the filter used.
    print_line(py_text("s3://" + utf8(bucket) + "/" + utf8(joined_key(prefix, folder_path)) +
                       " was deleted."));
}

void delete_local_folder(nb::handle folder_path) {
    kelvane::require_str(folder_path, "folder_path");
    nb::object subprocess = kelvane::import("subprocess");
    // "--" ends the options, so a folder named like an option ("-f") is a path.
    nb::list command;
    command.append("rm");
    command.append("-r");
    command.append("--");
    command.append(folder_path);
    // Both streams are piped so their text can be printed below; without a shell, the folder name
    // is passed as one argument and is not expanded.
    nb::object process = subprocess.attr("Popen")(command, "stdout"_a = subprocess.attr("PIPE"),
                                                  "stderr"_a = subprocess.attr("PIPE"));
    // communicate() waits for rm to exit and returns (stdout, stderr) as bytes, so returncode is
    // set by the time it is printed.
    nb::object streams = process.attr("communicate")();
    // The removal has already run: never fail on bytes that are not valid text.
    auto decode = [](nb::handle data) { return utf8(data.attr("decode")("utf-8", "replace")); };
    print_line(py_text("Output: " + decode(streams[0])));
    print_line(py_text("Error: " + decode(streams[1])));
    // A non-zero exit code is only printed, never raised; the caller gets None either way.
    print_line(py_text("code: " + utf8(str_of(process.attr("returncode")))));
}

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

nb::object read_by_chunks(nb::handle bucket, nb::handle key, nb::handle chunksize_arg) {
    kelvane::require_str(bucket, "bucket");
    kelvane::require_str(key, "key");
    // Coerced before any request, so a bad chunksize fails without reaching S3.
    nb::object chunksize = kelvane::coerce_int(chunksize_arg, "chunksize");
    nb::object client = global("s3_client");

    nb::object response = client.attr("get_object")("Bucket"_a = bucket, "Key"_a = key);
    // The whole compressed object is read into memory first; only the parsing is done in chunks.
    nb::object compressed = response["Body"].attr("read")();
    nb::object buffer = kelvane::import("io").attr("BytesIO")(compressed);
    // The body is decoded as gzip whatever the key's extension.
    nb::object gz_file = kelvane::import("gzip").attr("open")(buffer, "rb");
    try {
        nb::object pd = pandas();
        nb::object reader =
            pd.attr("read_csv")(gz_file, "chunksize"_a = chunksize, "iterator"_a = true);
        nb::object bar = kelvane::import("tqdm").attr("tqdm")(reader, "unit"_a = " chunks");
        // Building the list drives the iteration and advances the progress bar one step per chunk.
        nb::list chunks(bar);
        nb::object frame = pd.attr("concat")(chunks);
        // Closed here on success and in the handler below on failure, so neither path leaves the
        // gzip stream open.
        gz_file.attr("close")();
        return frame;
    } catch (nb::python_error &) {
        // The pending error is held by the exception object, so Python can run here.
        gz_file.attr("close")();
        throw;
    }
}

nb::object download_buffer(nb::handle bucket, nb::handle prefix, nb::handle file_path) {
    nb::object buffer = new_bytesio();
    // download_fileobj leaves the buffer positioned at its end.
    global("s3_client").attr("download_fileobj")(bucket, joined_key(prefix, file_path), buffer);
    // Rewound so pickle.load and "bytesio" callers read from the first byte instead of getting
    // nothing.
    buffer.attr("seek")(0);
    return buffer;
}

nb::object read_from_s3(nb::handle file_path, nb::handle data_format, nb::handle bucket,
                        nb::handle prefix, nb::handle by_chunks, nb::handle chunksize_arg) {
    kelvane::require_str(file_path, "file_path");
    kelvane::require_str(data_format, "data_format");
    kelvane::require_str(bucket, "bucket");
    kelvane::require_str(prefix, "prefix", true);
    // Coerced for every format, so an invalid chunksize fails even for reads that never use it.
    nb::object chunksize = kelvane::coerce_int(chunksize_arg, "chunksize");
    // Formats are compared exactly: "CSV" or " csv" falls through to the format error.
    const std::string format = utf8(data_format);

    if (format == "pickle")
        return kelvane::import("pickle").attr("load")(download_buffer(bucket, prefix, file_path));
    if (format == "bytesio") return download_buffer(bucket, prefix, file_path);
    // csv and csv.gz share this path; for the whole-object read pandas infers the compression from
    // the key's extension.
    if (format == "csv" || format == "csv.gz") {
        nb::str key = conditional_key(prefix, file_path);
        // Any truthy by_chunks, such as 1 or a non-empty string, selects the chunked reader; an
        // object whose truth test raises makes the call fail.
        int chunked = PyObject_IsTrue(by_chunks.ptr());
        if (chunked < 0) throw nb::python_error();
        if (chunked) return read_by_chunks(bucket, key, chunksize);
        // The key already includes the prefix from conditional_key; read_by_chunks receives the
        // same complete key.
        return pandas().attr("read_csv")(s3_url(bucket, key));
    }
    if (format == "xlsx")
        return pandas().attr("read_excel")(s3_url(bucket, conditional_key(prefix, file_path)));
    if (format == "parquet")
        return pandas().attr("read_parquet")(s3_url(bucket, conditional_key(prefix, file_path)));
    if (format == "local_file_path") {
        std::string path = utf8(file_path);
        // The copy goes to "temp/" + path: refuse any path that would leave "temp/".
        if (!keys::stays_inside(path)) {
            std::string msg = "file_path=\"" + path +
                              "\" is not valid for \"local_file_path\": the local copy is "
                              "written under \"temp/\", so the path must be relative and must "
                              "not contain a \"..\" component.";
            throw nb::value_error(msg.c_str());
        }
        nb::str key = joined_key(prefix, file_path);
        // exist_ok lets repeated copies into the same folder go ahead.
        kelvane::import("os").attr("makedirs")(py_text("temp/" + keys::parent_directory(path)),
                                               "exist_ok"_a = true);
        // Unlike the other formats, this downloads through the resource and writes the file
        // directly instead of returning data.
        global("s3_resource")
            .attr("Object")(bucket, key)
            .attr("download_file")(py_text("temp/" + path));
        return nb::none();
    }
    // raise_format_error never returns, so every path out of this function either returns a value
    // or raises.
    raise_format_error(format,
                       "\"pickle\", \"bytesio\", \"csv\", \"csv.gz\", \"xlsx\", \"parquet\", "
                       "\"local_file_path\"");
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

void write_to_s3(nb::handle data, nb::handle file_path, nb::handle data_format, nb::handle index,
                 nb::handle bucket, nb::handle prefix) {
    kelvane::require_str(file_path, "file_path");
    kelvane::require_str(data_format, "data_format");
    kelvane::require_str(bucket, "bucket");
    kelvane::require_str(prefix, "prefix", true);
    const std::string format = utf8(data_format);
    // The BytesIO class itself, used to wrap pickled bytes for upload and for the exact-type test
    // below.
    nb::object bytesio_type = kelvane::import("io").attr("BytesIO");

    if (format == "pickle") {
        // Pickled in memory and wrapped in a BytesIO, because upload_fileobj takes a file-like
        // object.
        nb::object pickled = kelvane::import("pickle").attr("dumps")(data);
        global("s3_client")
            .attr("upload_fileobj")(bytesio_type(pickled), bucket, joined_key(prefix, file_path));
    } else if (format == "bytesio" || (PyObject *)Py_TYPE(data.ptr()) == bytesio_type.ptr()) {
        // Uploaded from the buffer's current position: it is not rewound.
        global("s3_client").attr("upload_fileobj")(data, bucket, joined_key(prefix, file_path));
    } else if (format == "csv") {
        // index is passed through as given; the default True keeps the row labels.
        data.attr("to_csv")(s3_url(bucket, joined_key(prefix, file_path)), "index"_a = index);
    } else if (format == "xlsx") {
        data.attr("to_excel")(s3_url(bucket, joined_key(prefix, file_path)), "index"_a = index);
    } else if (format == "local_file_path") {
        // The type test is exact, so a str subclass is refused; when assertions_enabled() is false
        // nothing is tested and data goes straight to upload_file.
        if (assertions_enabled() &&
            (PyObject *)Py_TYPE(data.ptr()) != (PyObject *)&PyUnicode_Type) {
            PyErr_SetString(PyExc_AssertionError,
                            "`data` must be passed in as a string for `local_file_path`.");
            throw nb::python_error();
        }
        // data is the local path of the file, which is uploaded unchanged under the joined key.
        global("s3_resource")
            .attr("Object")(bucket, joined_key(prefix, file_path))
            .attr("upload_file")(data);
    } else {
        raise_format_error(format, "\"pickle\", \"bytesio\", \"csv\", \"xlsx\"");
    }
}

// ---------------------------------------------------------------------------
// Documentation
// ---------------------------------------------------------------------------

const char *const kListDoc =
    R"(List the keys of all objects under ``prefix/folder_path`` (every result page).

Keys are matched by plain string prefix and returned in full (prefix included),
in the order the service returns them.)";

const char *const kExistsDoc =
    R"(Return True when the object ``prefix/file_path`` exists (a head request succeeds),
False when the request fails with a client error.)";

const char *const kDeleteObjectDoc =
    R"(Delete the one object ``prefix/file_path`` (``file_path`` alone when ``prefix`` is
None or empty).)";

const char *const kDeleteFolderDoc =
    R"(Delete every object inside the folder ``prefix/folder_path/`` and print one line
naming the folder.  Objects the service refuses to delete raise botocore's
ClientError for DeleteObjects, and no line is printed.)";

const char *const kDeleteLocalDoc =
    R"(Remove a local directory tree with ``rm -r`` and print the command's output,
error text and exit code.)";

const char *const kReadDoc =
    R"(Read one object from S3.

``data_format`` is one of "pickle" (the unpickled object), "bytesio" (a BytesIO
at offset 0), "csv" or "csv.gz" (a DataFrame; chunk by chunk from gzip data when
``by_chunks`` is true), "xlsx", "parquet" (DataFrames) or "local_file_path" (the
object is copied to "temp/" + ``file_path`` and None is returned).)";

const char *const kChunksDoc =
    R"(Read a gzip-compressed CSV object into one DataFrame, parsing ``chunksize`` rows
at a time with a progress bar over the chunks.  ``key`` is the complete object key.)";

const char *const kWriteDoc =
    R"(Write one value to S3 at ``prefix/file_path``.

``data_format`` is one of "pickle" (any picklable object), "bytesio" (the bytes of
a BytesIO from its current position; a value whose type is BytesIO is always
written this way except as "pickle"), "csv" or "xlsx" (a DataFrame, row labels
included when ``index`` is true) or "local_file_path" (``data`` is the path of a
local file uploaded unchanged).)";

}  // namespace

KELVANE_MODULE(objstore, m) {
    // Set first, since every function's global() lookup reads this module; the pointer holds no
    // reference of its own.
    g_module = m.ptr();
    m.attr("__doc__") = "Helpers to list, test, read, write and delete objects on S3.";

    // Standard imports; a failure here fails the load.
    m.attr("os") = kelvane::import("os");
    // These imports come before the optional S3 libraries, so a missing pandas or tqdm fails the
    // load even when boto3 is present.
    m.attr("Path") = kelvane::import("pathlib").attr("Path");
    m.attr("warnings") = kelvane::import("warnings");
    m.attr("pickle") = kelvane::import("pickle");
    m.attr("gzip") = kelvane::import("gzip");
    m.attr("subprocess") = kelvane::import("subprocess");
    nb::object typing = kelvane::import("typing");
    m.attr("Any") = typing.attr("Any");
    m.attr("List") = typing.attr("List");
    m.attr("Optional") = typing.attr("Optional");
    m.attr("BytesIO") = kelvane::import("io").attr("BytesIO");
    m.attr("pd") = pandas();
    m.attr("tqdm") = kelvane::import("tqdm").attr("tqdm");

    // Its result decides below whether a missing optional library is reported with a warning.
    const bool show_warnings = kelvane::bind_show_warnings(m);

    // Optional S3 libraries: only a missing module is tolerated; any other
    // failure (for example a malformed endpoint setting) fails the load.
    auto optional_import = [&](const char *name, auto &&after_import) {
        try {
            // The module is bound before after_import runs, so if creating the client or resource
            // fails, boto3 is already set on the module when the load fails.
            m.attr(name) = kelvane::import(name);
            after_import();
        } catch (nb::python_error &error) {
            // Only ModuleNotFoundError and its subclasses are absorbed; a plain ImportError from a
            // broken installation still fails the load.
            if (!error.matches(PyExc_ModuleNotFoundError)) throw;
            if (show_warnings) kelvane::warn(std::string("'") + name + "' is not installed.");
        }
    };
    // s3_client and s3_resource exist only once boto3 has imported and both have been created;
    // without them, functions that reach either one raise NameError, while csv, xlsx and parquet
    // reads and csv and xlsx writes through pandas do not use them.
    optional_import("boto3", [&] {
        nb::object boto3 = m.attr("boto3");
        m.attr("s3_client") = boto3.attr("client")("s3");
        m.attr("s3_resource") = boto3.attr("resource")("s3");
    });
    // Nothing to set up; binding botocore lets s3_path_exists and raise_batch_delete_errors find
    // ClientError through global().
    optional_import("botocore", [] {});

    // Read once at load; when the variable is unset, BUCKET is the text "NOT_DEFINED", which is
    // then sent to S3 as the bucket name.
    nb::object bucket =
        kelvane::import("os").attr("environ").attr("get")("MORVEX_SANDBOX_BUCKET", "NOT_DEFINED");
    nb::object prefix = nb::str("morvex_common_s3");
    m.attr("BUCKET") = bucket;
    m.attr("PREFIX") = prefix;

    // Defaults hold the values BUCKET and PREFIX have now, at load.
    m.def("list_s3_objects", &list_s3_objects, kelvane::arg("folder_path"),
          kelvane::arg("bucket") = bucket, kelvane::arg("prefix") = prefix,
          nb::sig("def list_s3_objects(folder_path: str, bucket: str = BUCKET, "
                  "prefix: Optional[str] = PREFIX) -> List[str]"),
          kListDoc);
    m.def("s3_path_exists", &s3_path_exists, kelvane::arg("file_path"),
          kelvane::arg("bucket") = bucket, kelvane::arg("prefix") = prefix,
          nb::sig("def s3_path_exists(file_path: str, bucket: str = BUCKET, "
                  "prefix: Optional[str] = PREFIX) -> bool"),
          kExistsDoc);
    m.def("delete_s3_object", &delete_s3_object, kelvane::arg("file_path"),
          kelvane::arg("bucket") = bucket, kelvane::arg("prefix") = prefix,
          nb::sig("def delete_s3_object(file_path: str, bucket: str = BUCKET, "
                  "prefix: Optional[str] = PREFIX)"),
          kDeleteObjectDoc);
    m.def("delete_s3_folder", &delete_s3_folder, kelvane::arg("folder_path"),
          kelvane::arg("bucket") = bucket, kelvane::arg("prefix") = prefix,
          nb::sig("def delete_s3_folder(folder_path: str, bucket: str = BUCKET, "
                  "prefix: Optional[str] = PREFIX)"),
          kDeleteFolderDoc);
    m.def("delete_local_folder", &delete_local_folder, kelvane::arg("folder_path"),
          nb::sig("def delete_local_folder(folder_path: str)"), kDeleteLocalDoc);
    // by_chunks defaults to False and chunksize to 100000 rows.
    m.def("read_from_s3", &read_from_s3, kelvane::arg("file_path"), kelvane::arg("data_format"),
          kelvane::arg("bucket") = bucket, kelvane::arg("prefix") = prefix,
          kelvane::arg("by_chunks") = false, kelvane::arg("chunksize") = 100000,
          nb::sig("def read_from_s3(file_path: str, data_format: str, bucket: str = BUCKET, "
                  "prefix: Optional[str] = PREFIX, by_chunks: bool = False, "
                  "chunksize: int = 100000) -> Optional[pd.DataFrame]"),
          kReadDoc);
    // key defaults to the empty string, which is passed to require_str and get_object as given.
    m.def("read_by_chunks", &read_by_chunks, kelvane::arg("bucket") = bucket,
          kelvane::arg("key") = nb::str(""), kelvane::arg("chunksize") = 100000,
          nb::sig("def read_by_chunks(bucket: str = BUCKET, key: str = '', "
                  "chunksize: int = 100000) -> pd.DataFrame"),
          kChunksDoc);
    // index defaults to True, so csv and xlsx writes keep the row labels unless told otherwise.
    m.def("write_to_s3", &write_to_s3, kelvane::arg("data"), kelvane::arg("file_path"),
          kelvane::arg("data_format"), kelvane::arg("index") = true,
          kelvane::arg("bucket") = bucket, kelvane::arg("prefix") = prefix,
          nb::sig("def write_to_s3(data: Any, file_path: str, data_format: str, index=True, "
                  "bucket: str = BUCKET, prefix: Optional[str] = PREFIX)"),
          kWriteDoc);
}
