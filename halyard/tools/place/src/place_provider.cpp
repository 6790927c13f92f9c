/*
 * Finds a turn's place in stages: the sharing setting, the cached text, a fix, then the geocoder.
 * A failure in the device stages travels back as an empty optional, and currentPlace then puts the
 * home area in. Nothing here blocks: waiting lookups are closures in waiting_, resumed by a report
 * from the location source or by a timer. Closures that need the provider later hold it through a
 * QPointer, so once it is gone they still answer, with the home area. The setters share one path,
 * store.
 */
#include "halyard/tools/place/place_provider.h"

#include <QPointer>
#include <algorithm>

#include "common/unicode_case.h"

namespace halyard {
namespace {

// Text of nothing but whitespace counts as no home area. Only the returned copy is trimmed; the
// setting keeps what was typed.
std::optional<std::string> homeText(const PlaceSettings& settings) {
  const std::string_view home = common::trim_unicode_whitespace(settings.homeArea);
  if (home.empty()) return std::nullopt;
  return std::string(home);
}

}  // namespace

PlaceProvider::PlaceProvider(Defaults& defaults, LocationSource& source, Geocoder& geocoder, Clock& clock,
                             MainExecutor& main)
    : defaults_(defaults),
      source_(source),
      geocoder_(geocoder),
      clock_(clock),
      main_(main),
      settings_(PlaceSettings::load(defaults)),
      authorization_(source.authorization()) {
  source_.setListener(this);
}

// The source is only referenced and can outlive the provider, so it must not go on reporting to
// it.
PlaceProvider::~PlaceProvider() { source_.setListener(nullptr); }

void PlaceProvider::store(PlaceSettings settings) {
  settings_ = std::move(settings);
  Q_EMIT settingsChanged();
  settings_.save(defaults_);
  cached_.reset();
  ++generation_;
}

void PlaceProvider::setSharing(PlaceSharing sharing) {
  PlaceSettings next = settings_;
  next.sharing = sharing;
  store(std::move(next));
  if (sharing == PlaceSharing::device && authorization_ == LocationAuthorization::notDetermined)
    source_.requestWhenInUseAuthorization();
}

void PlaceProvider::setHomeArea(std::string homeArea) {
  PlaceSettings next = settings_;
  next.homeArea = std::move(homeArea);
  store(std::move(next));
}

void PlaceProvider::setDetail(PlaceDetail detail) {
  PlaceSettings next = settings_;
  next.detail = detail;
  store(std::move(next));
}

bool PlaceProvider::isBlocked() const {
  return authorization_ == LocationAuthorization::denied || authorization_ == LocationAuthorization::restricted;
}

void PlaceProvider::currentPlace(PlaceCallback done) {
  // Taken before the lookup starts, so a home area typed while it runs does not change this turn's
  // fallback.
  const auto home = homeText(settings_);
  switch (settings_.sharing) {
    case PlaceSharing::off: done(std::nullopt); return;
    case PlaceSharing::home: done(home); return;
    case PlaceSharing::device: break;
  }
  if (cached_ && clock_.continuousNow() - cached_->second < kCacheLifetime) {
    done(cached_->first);
    return;
  }
  const uint64_t generation = generation_;
  lookUpDevicePlace([self = QPointer<PlaceProvider>(this), generation, home, done = std::move(done)](std::optional<std::string> text) {
    // When a setter has run meanwhile, the turn that asked still gets its text; only the caching
    // is skipped.
    if (text && self && self->generation_ == generation) self->cached_ = {{*text, self->clock_.continuousNow()}};
    // A failed lookup is not cached, so the next turn tries again.
    done(text ? text : home);
  });
}

void PlaceProvider::lookUpDevicePlace(PlaceCallback done) {
  if (authorization_ != LocationAuthorization::authorizedAlways) {
    done(std::nullopt);
    return;
  }
  oneShotFix([self = QPointer<PlaceProvider>(this), done = std::move(done)](std::optional<Location> location) mutable {
    if (!location || !self) {
      done(std::nullopt);
      return;
    }
    self->geocoder_.reverseGeocode(*location, [self, done = std::move(done)](std::vector<Placemark> placemarks) {
      if (placemarks.empty() || !self) {
        done(std::nullopt);
        return;
      }
      // The detail is read when the geocoder answers, not when the lookup began.
      done(placeText(placemarks.front(), self->settings_.detail));
    });
  });
}

void PlaceProvider::oneShotFix(std::function<void(std::optional<Location>)> done) {
  if (auto last = source_.lastLocation(); last && clock_.wallNow() - last->timestamp < kLastFixMaxAge) {
    done(last);
    return;
  }
  // The fix and the time limit race; whichever comes first answers, and the other changes nothing.
  struct Race {
    bool finished = false;
    common::CancelFlag timer;
    std::function<void(std::optional<Location>)> done;
  };
  // Shared by the two closures below, since both outlive this call.
  auto race = std::make_shared<Race>();
  race->done = std::move(done);
  // If the timer wins, this entry stays in waiting_ until the next report, which finds finished
  // set and passes it by.
  waiting_.push_back([race](std::optional<Location> location) {
    if (race->finished) return;
    race->finished = true;
    race->timer.cancel();
    race->done(location);
  });
  race->timer = main_.postAfter(kFixWait, [race] {
    if (race->finished) return;
    race->finished = true;
    race->done(std::nullopt);
  });
  // Requested last, so that a source reporting from inside this call finds the wait registered and
  // its timer ready to cancel.
  source_.requestLocation();
}

void PlaceProvider::resumeWaits(const std::optional<Location>& location) {
  // One report answers every wait. The list is emptied first because an answered turn may ask
  // again at once: its new wait joins a fresh list instead of growing the vector being walked.
  auto waits = std::move(waiting_);
  waiting_.clear();
  for (auto& wait : waits) wait(location);
}

void PlaceProvider::didUpdateLocations(const std::vector<Location>& locations) {
  resumeWaits(locations.empty() ? std::nullopt : std::optional<Location>(locations.back()));
}

void PlaceProvider::didFail() { resumeWaits(std::nullopt); }

void PlaceProvider::didChangeAuthorization(LocationAuthorization authorization) {
  authorization_ = authorization;
  Q_EMIT authorizationChanged();
}

std::optional<std::string> PlaceProvider::placeText(const Placemark& placemark, PlaceDetail detail) {
  std::vector<std::string> parts;
  auto add = [&](const std::optional<std::string>& part) {
    if (part && !part->empty()) parts.push_back(*part);
  };
  if (detail == PlaceDetail::neighbourhood) add(placemark.subLocality);
  add(placemark.locality);
  // Only a missing administrative area lets the country in; one that is present but empty does
  // not.
  const std::optional<std::string>& region = placemark.administrativeArea ? placemark.administrativeArea : placemark.country;
  if (region && !region->empty() && std::find(parts.begin(), parts.end(), *region) == parts.end()) parts.push_back(*region);
  if (parts.size() < 2) return std::nullopt;
  std::string text = parts[0];
  for (size_t i = 1; i < parts.size(); ++i) text += ", " + parts[i];
  return text;
}

}  // namespace halyard
