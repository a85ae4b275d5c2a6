// The export panel's texts and the messages an export can end with. The sentences are English;
// the ones built from figures are put together in the interface language.
import { t } from '../i18n';

export const exportMessages = {
  title: 'Export workspace',
  close: 'Close export',
  description: 'Export notes as .md and drawings as .excalidraw. Items in Trash and notes owned by others are excluded.',
  keepStructure: 'Keep page and folder structure',
  destinationHost: 'Choose a destination. Each export creates a new folder without overwriting existing files.',
  destinationBrowser: 'Download a ZIP, extract it, then open the Pindral folder as an Obsidian vault.',
  limits:
    'Workspace exports support up to 100,000 pages and 105 MiB including attachments. Uploaded attachments are included with relative Markdown links. External resources and app settings are not included.',
  buttonHost: 'Choose folder and export',
  buttonBrowser: 'Download Markdown ZIP',
  busy: 'Exporting…',
  cancel: 'Cancel export',

  preparing: 'Preparing Markdown files…',
  preparingPages: (n: number) => t('Preparing {n} pages…', { n }),
  drawings: 'Including drawings…',
  attachments: 'Including attachments…',
  cancelled: 'Export cancelled.',
  exported: (notes: number, folder: string) => t('Exported {notes} notes to {folder}', { notes, folder }),
  downloaded: (notes: number, folders: number) => t('Downloaded {notes} notes and {folders} folders.', { notes, folders }),
  adjusted: (n: number) =>
    ' ' + t('{n} filenames adjusted for duplicates or filesystem limits; original names are in _pindral-export.json.', { n }),

  sync: 'Sync your pending changes before continuing. Review any changes that need attention.',
  accountChanged: 'Your signed-in account changed. Try again.',
  pageLimit: 'Workspace export supports up to 100,000 pages or 90 MiB of note text.',
  otherWorkspace: 'Export contains data from another workspace.',
  parentMissing: 'A parent folder is missing. Refresh your workspace.',
  cycle: 'Folder hierarchy contains a cycle.',
  tooDeep: 'Folder hierarchy is too deep.',
  cycleOrDuplicate: 'Folder hierarchy contains a cycle or duplicate identifier.',
  duplicateNote: 'Duplicate note identifier. Refresh your workspace.',
  noteFolderMissing: 'A note’s folder is missing. Refresh your workspace before exporting.',
  tooLargeForSet: 'This export exceeds 210,000 entries or 100 MiB. Export individual notes instead.',
  tooLargeWithDrawings: 'Export exceeds 105 MiB or 210,000 entries.',
  tooLargeWithManifest: 'Export exceeds 105 MiB including its manifest.',
  fileFolderMissing: 'A file’s folder is missing. Refresh before exporting.',
  failed: 'Request failed. Please try again.',
} as const;
