function escapeHtml(text) {
  return String(text).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;');
}

function jsString(text) {
  return String(text).replace(/\\/g, '\\\\').replace(/'/g, "\\'").replace(/\r/g, '\\r')
    .replace(/\n/g, '\\n').replace(/\u2028/g, '\\u2028').replace(/\u2029/g, '\\u2029');
}

function handlerValue(text) {
  return "'" + jsString(text) + "'";
}

function isOpenableUrl(url) {
  return /^https?:\/\/[^\s]/i.test(String(url).trim());
}

function replaceWithInitials(image, className, initials) {
  var fallback = document.createElement('span');
  fallback.className = className;
  fallback.textContent = initials;
  image.replaceWith(fallback);
}

function showIconInitials(image, initials) {
  var box = image.parentNode;
  box.classList.add('project-icon-initials');
  box.textContent = initials;
}

// The entry of `table` at `key` when the table holds it itself: a key such as "constructor" or
// "__proto__" (from the address, the storage or an answer) never reaches what every object
// inherits.
function ownEntry(table, key) {
  return table && Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
}

function isOverviewLanguage(code) {
  return typeof code === 'string' && ownEntry(overviewI18n, code) !== undefined;
}

function detectOverviewLanguage() {
  var fromUrl = (new URLSearchParams(location.search).get('lang') || '').toLowerCase().split('-')[0];
  if (isOverviewLanguage(fromUrl)) return fromUrl;
  try {
    var stored = window.localStorage.getItem('rd-overview-lang');
    if (isOverviewLanguage(stored)) return stored;
  } catch (e) {}
  var browser = (navigator.language || '').toLowerCase().split('-')[0];
  if (isOverviewLanguage(browser)) return browser;
  return activeLanguage;
}

function currentLabels() {
  return ownEntry(overviewI18n, activeLanguage) || overviewI18n.de;
}

function applyOverviewLanguage(language) {
  activeLanguage = isOverviewLanguage(language) ? language : 'de';
  try {
    window.localStorage.setItem('rd-overview-lang', activeLanguage);
  } catch (e) {}
  var t = currentLabels();
  document.documentElement.lang = activeLanguage;
  document.title = t.title;
  document.getElementById('page-title').textContent = t.title;
  document.getElementById('page-subtitle').textContent = t.subtitle;
  document.querySelectorAll('[data-i18n]').forEach(function (element) {
    var text = ownEntry(t, element.getAttribute('data-i18n'));
    if (typeof text === 'string') element.textContent = text;
  });
  document.querySelectorAll('.session-host[data-os]').forEach(function (host) {
    var key = host.getAttribute('data-os') || 'other';
    var label = ownEntry(t.osNames, key) || t.osNames.other;
    var target = host.querySelector('[data-role="os-label"]');
    if (label && target) target.textContent = label;
  });
  overviewUi = {statuses: t.statuses, start: t.start, clone: t.clone, stop: t.stop, open: t.open};
  labels.failed = t.actions.failed;
  labels.missingDependencies = t.actions.missingDependencies;
  labels.cloneInProgressTitle = t.actions.cloneInProgressTitle;
  labels.cloneInProgressMessage = t.actions.cloneInProgressMessage;
  if (t.close) document.getElementById('missingClose').setAttribute('aria-label', t.close);
  if (overviewSnapshot) {
    try {
      applyProjects(JSON.parse(overviewSnapshot));
    } catch (e) {}
  }
}

function statusClassFor(status) {
  return status === 'running' || status === 'starting' || status === 'error' ? status : '';
}

function renderButton(className, icon, text, handler) {
  return '<button type="button" class="' + className + '" onclick="' + escapeHtml(handler) + '">' +
    buttonIcons[icon] + '<span>' + escapeHtml(text) + '</span></button>';
}

function renderProjectActions(project) {
  var missing = Array.isArray(project.missingDependencies) ? project.missingDependencies : [];
  missing = missing.map(function (label) { return String(label).trim(); })
    .filter(function (label) { return label !== ''; });
  var slug = project.projectSlug || '';
  var id = project.projectId || '';
  var name = project.projectName || '';
  var clone = project.needsClone === true;
  var html;
  if (project.status === 'running') {
    html = renderButton('danger', 'stop', overviewUi.stop,
      'stopProject(' + handlerValue(slug) + ', ' + handlerValue(id) + ')');
  } else if (missing.length === 0) {
    html = renderButton('success', clone ? 'clone' : 'play', clone ? overviewUi.clone : overviewUi.start,
      'startProject(' + handlerValue(slug) + ', ' + handlerValue(id) + ', ' + clone + ', ' +
      handlerValue(name) + ')');
  } else {
    html = renderButton('start-disabled', clone ? 'clone' : 'play',
      clone ? overviewUi.clone : overviewUi.start,
      'showMissingDependencies(' + handlerValue(name) + ', ' + JSON.stringify(missing) + ')');
  }
  if (project.status === 'running' && project.remoteUrl && isOpenableUrl(project.remoteUrl)) {
    html += '<a class="button open" href="' + escapeHtml(project.remoteUrl) +
      '" target="_blank" rel="noopener">' + buttonIcons.open + '<span>' + escapeHtml(overviewUi.open) +
      '</span></a>';
  }
  return html;
}

function applyProjects(projects) {
  if (!Array.isArray(projects)) return;
  var byId = new Map();
  projects.forEach(function (project) {
    if (project && typeof project === 'object') byId.set(String(project.projectId), project);
  });
  document.querySelectorAll('.card[data-project-id]').forEach(function (card) {
    var project = byId.get(card.getAttribute('data-project-id'));
    if (!project) return;
    var raw = project.status === undefined || project.status === null ? 'stopped' : String(project.status);
    var s = raw.toLowerCase();
    var status = card.querySelector('[data-role="status"]');
    if (status) {
      var label = ownEntry(overviewUi.statuses, s);
      status.textContent = typeof label === 'string' && label ? label : raw;
      status.className = 'status' + (statusClassFor(s) ? ' ' + statusClassFor(s) : '');
    }
    var actions = card.querySelector('[data-role="actions"]');
    if (actions) actions.innerHTML = renderProjectActions(project);
  });
}

// An action's failure stays until the user acts again or the projects change; a listing that
// failed is said until one succeeds.
var messageFromPoll = false;

function setMessage(text, isError, fromPoll) {
  var line = document.getElementById('message');
  line.textContent = text || '';
  line.classList.toggle('error', Boolean(isError && text));
  messageFromPoll = Boolean(fromPoll && text);
}

function showLoadingDialog(title, message) {
  document.getElementById('loadingTitle').textContent = title || '';
  document.getElementById('loadingMessage').textContent = message || '';
  document.getElementById('loadingOverlay').classList.add('open');
}

function hideLoadingDialog() {
  document.getElementById('loadingOverlay').classList.remove('open');
}

function loadingDialogOpen() {
  return document.getElementById('loadingOverlay').classList.contains('open');
}

async function pollOverview() {
  if (loadingDialogOpen()) return;
  try {
    var response = await fetch('/api/overview/projects', {
      cache: 'no-store',
      headers: {'Accept-Language': activeLanguage}
    });
    if (!response.ok) {
      setMessage(labels.agentOffline || labels.failed, true, true);
      return;
    }
    var answer = await response.json();
    var projects = answer && Array.isArray(answer.projects) ? answer.projects : null;
    var text = JSON.stringify(projects);
    var changed = text !== overviewSnapshot;
    if (messageFromPoll || changed) setMessage('', false);
    if (!changed) return;
    overviewSnapshot = text;
    applyProjects(projects);
  } catch (e) {}
}

async function postAction(slug, action, projectId, dialogTitle, dialogMessage) {
  setMessage('', false);
  if (dialogTitle || dialogMessage) showLoadingDialog(dialogTitle, dialogMessage);
  var response;
  try {
    response = await fetch('/api/agent/projects/' + encodeURIComponent(slug) + '/' + action, {
      method: 'POST',
      headers: {'Content-Type': 'application/json', 'Accept-Language': activeLanguage},
      body: JSON.stringify({projectId: projectId})
    });
  } catch (e) {
    hideLoadingDialog();
    setMessage(labels.agentOffline || labels.failed, true);
    return;
  }
  if (!response.ok) {
    var text = '';
    try {
      text = await response.text();
    } catch (e) {}
    hideLoadingDialog();
    setMessage(text || labels.failed, true);
    return;
  }
  hideLoadingDialog();
  await pollOverview();
}

function startProject(slug, projectId, needsClone, projectName) {
  if (!needsClone) return postAction(slug, 'start', projectId);
  return postAction(slug, 'start', projectId, labels.cloneInProgressTitle,
    String(labels.cloneInProgressMessage).split('{project}').join(projectName || slug));
}

function stopProject(slug, projectId) {
  return postAction(slug, 'stop', projectId);
}

function showMissingDependencies(projectName, missing) {
  var t = currentLabels();
  var list = Array.isArray(missing) ? missing : [];
  document.getElementById('missingTitle').textContent =
    t.actions.missingDependenciesTitle || t.actions.missingDependencies;
  document.getElementById('missingBody').textContent =
    String(t.actions.missingDependenciesBody || t.actions.missingDependencies)
      .split('{project}').join(projectName || '');
  var hint = t.actions.missingDependenciesInstallHint;
  var items = list.map(function (label) {
    return '<li>' + escapeHtml(label) + (hint ? '<span class="hint">' + escapeHtml(hint) + '</span>' : '') +
      '</li>';
  });
  if (items.length === 0) items = ['<li>' + escapeHtml(t.actions.missingDependencies) + '</li>'];
  document.getElementById('missingToolList').innerHTML = items.join('');
  document.getElementById('missingOverlay').classList.add('open');
}

function hideMissingDependencies() {
  document.getElementById('missingOverlay').classList.remove('open');
}

document.getElementById('missingClose').addEventListener('click', hideMissingDependencies);
document.getElementById('missingOverlay').addEventListener('click', function (event) {
  if (event.target === event.currentTarget) hideMissingDependencies();
});
applyOverviewLanguage(detectOverviewLanguage());
setInterval(pollOverview, 2000);
pollOverview();
